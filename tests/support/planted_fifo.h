#pragma once

#include "support/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

// A FIFO planted where the application keeps one of its files, as another process of the user
// could. Opening a FIFO for reading or writing waits for the other end, so code that opens it
// without care hangs there for ever. So that such code fails its test instead of hanging it, the
// FIFO is given both ends for a moment after `release_after` (an open for reading and writing
// never waits), which lets a stuck open go on; a reading end then stays open until the FIFO is
// destroyed, so a stuck writer's few bytes go into the pipe, and a stuck reader meets the end.
class PlantedFifo {
public:
    explicit PlantedFifo(std::filesystem::path path, std::chrono::milliseconds release_after = std::chrono::seconds(3))
        : m_path(std::move(path))
    {
        m_planted = ::mkfifo(m_path.c_str(), 0600) == 0;
        m_releaser = std::thread([this, release_after] {
            std::unique_lock lock(m_mutex);
            if (m_changed.wait_for(lock, release_after, [this] { return m_ending; }))
                return;
            UniqueFd both_ends(::open(m_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
            m_reading_end = UniqueFd(::open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            m_released = both_ends.is_valid();
        });
    }
    ~PlantedFifo()
    {
        {
            std::lock_guard lock(m_mutex);
            m_ending = true;
        }
        m_changed.notify_all();
        m_releaser.join();
    }
    PlantedFifo(PlantedFifo const&) = delete;
    PlantedFifo& operator=(PlantedFifo const&) = delete;

    bool planted() const { return m_planted; }
    // Whether the time ran out before the FIFO was destroyed.
    bool released()
    {
        std::lock_guard lock(m_mutex);
        return m_released;
    }

private:
    std::filesystem::path m_path;
    bool m_planted = false;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ending = false;
    bool m_released = false;
    UniqueFd m_reading_end;
    std::thread m_releaser;
};
