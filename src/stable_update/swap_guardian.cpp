/*
 * Guards the old tree while an install swaps folders. start forks a child that keeps one end of a
 * socket pair; the parent object keeps the other. The child blocks reading until that end closes,
 * whether the destructor closes it or the kernel does when the process dies. It then renames
 * `aside` back to `root` only if nothing is at `root`, and the destructor reaps the child.
 */
#include "stable_update/swap_guardian.h"

#include "stable_update/texts.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace stable_update {

namespace {

// The child of a threaded process: only async-signal-safe calls until _exit.
[[noreturn]] void guard(int wait_fd, int keep_fd, char const* aside, char const* root, char const* parent)
{
    ::setsid();
    // Closes every descriptor but wait_fd and keep_fd: with wait 5 and keep 3 it closes 0..2, 4,
    // and 6 upward. With both equal, the middle range is skipped.
    int const low = std::min(wait_fd, keep_fd);
    int const high = std::max(wait_fd, keep_fd);
    // With low at 0 there is no range below it.
    if (low > 0)
        ::syscall(SYS_close_range, 0u, static_cast<unsigned>(low - 1), 0u);
    if (high > low + 1)
        ::syscall(SYS_close_range, static_cast<unsigned>(low + 1), static_cast<unsigned>(high - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(high + 1), ~0u, 0u);

    char byte;
    // End of file, returned once every copy of the parent's end is closed, ends the wait, as does
    // any error but EINTR.
    while (::read(wait_fd, &byte, 1) < 0 && errno == EINTR) { }
    struct stat info { };
    // Only ENOENT triggers the rename: an existing root, or any other lstat failure, leaves both
    // paths as they are.
    if (::lstat(root, &info) != 0 && errno == ENOENT && ::rename(aside, root) == 0) {
        // The directory is synced so the restoring rename reaches the disk.
        int folder = ::open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            ::fsync(folder);
            ::close(folder);
        }
    }
    ::_exit(0);
}

}

Result<SwapGuardian> SwapGuardian::start(
    std::filesystem::path const& aside, std::filesystem::path const& root, int keep_fd)
{
    // Made before the fork: the child may not allocate.
    std::string const aside_text = aside.string();
    std::string const root_text = root.string();
    std::string const parent_text = root.parent_path().string();
    int ends[2];
    // SOCK_CLOEXEC keeps programs this process execs from holding the parent's end open, which
    // would keep the child waiting.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return Error::make(
            ErrorCode::Io, std::string(texts::install_step_failed), "socketpair: " + std::string(std::strerror(errno)));
    pid_t pid = ::fork();
    if (pid < 0) {
        int const saved = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        return Error::make(
            ErrorCode::Io, std::string(texts::install_step_failed), "fork: " + std::string(std::strerror(saved)));
    }
    // A negative keep_fd means none: the wait end is passed twice so no other descriptor survives.
    if (pid == 0)
        guard(ends[1], keep_fd < 0 ? ends[1] : keep_fd, aside_text.c_str(), root_text.c_str(), parent_text.c_str());
    ::close(ends[1]);
    return SwapGuardian(pid, ends[0]);
}

// The moved-from object gets -1 in both fields, so its destructor does nothing.
SwapGuardian::SwapGuardian(SwapGuardian&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1))
    , m_fd(std::exchange(other.m_fd, -1))
{
}

SwapGuardian::~SwapGuardian()
{
    // Closing the end wakes the child; waitpid then blocks until it has finished its check and
    // reaps it.
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_pid > 0) {
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) { }
    }
}

}
