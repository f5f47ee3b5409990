/*
 * Starts a named thread and detaches it; a failure to create it is reported and ends the program.
 */
#include "platform/detached_thread.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace platform {

void spawn_detached(std::string name, std::function<void()> body)
{
    try {
        std::thread thread([name, body = std::move(body)] {
            // Linux refuses names over 15 bytes, so longer ones are cut.
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            body();
        });
        thread.detach();
    } catch (std::system_error const& e) {
        std::fprintf(stderr, "cannot start the thread %s: %s\n", name.c_str(), e.what());
        std::abort();
    }
}

}
