/*
 * Restarts the program in place with the same command line. own_arguments recovers the arguments
 * from /proc/self/cmdline. exec_restart flushes stdio, marks every descriptor above 2
 * close-on-exec, restores the default SIGPIPE action and an empty signal mask, then execs. Only a
 * failed exec returns control, which logs and exits.
 */
#include "stable_update/restart.h"

#include "support/log.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace stable_update {

namespace {

std::vector<std::string> own_arguments()
{
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    // Arguments are NUL-terminated: "app\0--x\0" gives {"app", "--x"}, and the last NUL adds no
    // empty argument because start then equals the size.
    while (start < text.size()) {
        auto end = text.find('\0', start);
        // A final argument without its NUL is still taken whole.
        if (end == std::string::npos)
            end = text.size();
        arguments.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

}

void exec_restart(std::filesystem::path const& executable)
{
    auto arguments = own_arguments();
    // An unreadable cmdline yields no arguments, so the executable path becomes argv[0].
    if (arguments.empty())
        arguments.push_back(executable.string());
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    // Buffered output would be lost when exec replaces the image.
    std::fflush(nullptr);
    // Descriptors stay open until exec succeeds, so the message below can still be written.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        // Fallback when close_range fails: only descriptors below 65536 are marked, and unopened
        // ones fail F_GETFD and are skipped.
        for (int fd = 3; fd < 65536; ++fd) {
            int flags = ::fcntl(fd, F_GETFD);
            if (flags >= 0)
                ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execv(executable.c_str(), argv.data());
    // Saved before the message is built, since string and logging calls may change errno.
    int const error = errno;
    support::log_error(
        "restart", Error::make(ErrorCode::Io, {}, "execv " + executable.string() + ": " + std::strerror(error)));
    // _Exit runs no atexit handlers or static destructors.
    std::_Exit(1);
}

}
