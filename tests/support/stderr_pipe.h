#pragma once

#include "support/unique_fd.h"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

// Sends standard error into a pipe while it lives (a pipe, not a file: only a pipe cuts long
// writes of several threads into each other); finish() puts it back and answers what came. A
// child that inherited the pipe and lives on does not hold finish() up: what is in the pipe when
// standard error is back is read, and no more.
class StderrPipe {
public:
    StderrPipe()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        m_read = UniqueFd(ends[0]);
        UniqueFd write(ends[1]);
        std::fflush(stderr);
        m_saved = UniqueFd(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
        ::dup2(write.get(), STDERR_FILENO);
        // Read as it comes, so that writers wait for a full pipe only now and then.
        m_reader = std::thread([this] { read_until_finished(); });
    }
    ~StderrPipe() { (void)finish(); }
    StderrPipe(StderrPipe const&) = delete;
    StderrPipe& operator=(StderrPipe const&) = delete;

    std::string finish()
    {
        if (m_saved.is_valid()) {
            std::fflush(stderr);
            ::dup2(m_saved.get(), STDERR_FILENO);
            m_saved.reset();
        }
        m_finished = true;
        if (m_reader.joinable())
            m_reader.join();
        return m_text;
    }

private:
    void read_until_finished()
    {
        char buffer[65536];
        for (;;) {
            pollfd ready { .fd = m_read.get(), .events = POLLIN, .revents = 0 };
            int const polled = ::poll(&ready, 1, 20);
            if (polled > 0) {
                auto const got = ::read(m_read.get(), buffer, sizeof buffer);
                if (got <= 0)
                    return;
                m_text.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            // Quiet for a moment after finish() began: everything written before it is in.
            if (m_finished)
                return;
        }
    }

    UniqueFd m_read;
    UniqueFd m_saved;
    std::atomic<bool> m_finished { false };
    std::thread m_reader;
    std::string m_text;
};
