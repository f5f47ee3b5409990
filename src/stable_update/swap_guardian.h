#pragma once

#include "support/result.h"

#include <sys/types.h>

#include <filesystem>

namespace stable_update {

// Covers the moment of the two-rename swap when the root path holds nothing: a child process in
// a session of its own waits for this object to finish; if this process dies first (the kernel
// closes its end of their socket), the child moves `aside` back to `root` when nothing is at
// `root`, so the root path holds the old tree again. With the root in place it changes nothing.
// Only kills of this process are covered; a power cut in that moment is not.
class SwapGuardian {
public:
    // `keep_fd` stays open in the child (the staging folder's lock), every other descriptor is
    // closed there.
    static Result<SwapGuardian> start(
        std::filesystem::path const& aside, std::filesystem::path const& root, int keep_fd);

    SwapGuardian(SwapGuardian&&) noexcept;
    SwapGuardian& operator=(SwapGuardian&&) = delete;
    SwapGuardian(SwapGuardian const&) = delete;
    SwapGuardian& operator=(SwapGuardian const&) = delete;
    // Finishes: the swap is over (done or undone) once this process lets go.
    ~SwapGuardian();

private:
    SwapGuardian(pid_t pid, int fd)
        : m_pid(pid)
        , m_fd(fd)
    {
    }
    pid_t m_pid = -1;
    int m_fd = -1;
};

}
