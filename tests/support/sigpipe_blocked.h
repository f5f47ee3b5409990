#pragma once

#include <pthread.h>
#include <signal.h>

namespace test_support {

// For a test server's thread: a client that stops reading at its limit hangs up mid-reply, and
// OpenSSL's socket writes would then raise SIGPIPE and end the whole test program. With the
// signal blocked in the writing thread the write fails with EPIPE and the thread goes on.
inline void block_sigpipe_in_this_thread()
{
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
}

}
