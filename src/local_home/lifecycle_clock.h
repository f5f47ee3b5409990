#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace local_home {

// Milliseconds since the Unix epoch by the system clock; a clock set before the epoch reads 0.
inline std::uint64_t system_now_ms()
{
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The wall clock and the timer of the local home's lifecycle (the end of a timed hold, the
// names of erased folders). Copied into the work that uses it, so both must be safe to call
// from any thread for as long as such work may run.
struct LifecycleClock {
    std::function<std::uint64_t()> now_ms = system_now_ms;
    // Runs `then`, which may block, once `span` has passed on the monotonic clock. Empty: a
    // main-loop timer hands it to the blocking pool. Tests replace it.
    std::function<void(std::chrono::milliseconds span, std::function<void()> then)> after = {};
    // The end of a timed hold is a time on the wall clock, which `after` does not follow: its
    // clock stops while the computer sleeps, and the wall clock may be set. So the hold's timer
    // reads `now_ms` at least this often, and ends the hold at most this long after its time.
    std::chrono::milliseconds hold_look_interval { 10000 };
};

}
