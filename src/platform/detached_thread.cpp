#include "platform/detached_thread.h"

#include "platform/texts.h"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace platform {

Result<void> spawn_detached(std::string name, std::function<void()> body)
{
    try {
        std::thread thread([name = std::move(name), body = std::move(body)] {
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            body();
        });
        thread.detach();
        return {};
    } catch (std::system_error const& e) {
        return Error::make(ErrorCode::Failed, std::string(texts::thread_not_created), e.what());
    }
}

}
