#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace shell {

// Milliseconds since the Unix epoch by the system clock; a clock set before the epoch reads 0.
inline std::uint64_t system_now_ms()
{
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The wall clock and the sleep of the local server's lifecycle (the end of a timed hold, the
// names of erased folders). Copied into the threads that use it, so both must be safe to call
// from any thread for as long as such a thread may run.
struct LifecycleClock {
    std::function<std::uint64_t()> now_ms = system_now_ms;
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds span) { std::this_thread::sleep_for(span); };
};

}
