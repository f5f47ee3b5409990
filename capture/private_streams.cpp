#include "capture/private_streams.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace capture {

PrivateStreams take_private_streams()
{
    PrivateStreams streams {
        UniqueFd(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3)),
        UniqueFd(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3)),
    };
    int const null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        if (null > STDERR_FILENO)
            ::close(null);
    } else {
        // Without /dev/null the standard descriptors are closed instead; nothing may use them.
        ::close(STDIN_FILENO);
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
    }
    ::signal(SIGPIPE, SIG_IGN);
    return streams;
}

}
