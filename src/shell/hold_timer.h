#pragma once

#include "shell/shell_services.h"

#include <cstdint>
#include <string_view>

namespace shell {

// What an end-of-hold timer needs, copied out of the services so that the thread owns it.
struct HoldTimer {
    std::function<Result<support::AppDirs>()> app_dirs;
    LifecycleClock clock;
    std::function<void()> spawn_connect_worker;

    static HoldTimer from(ShellServices const&);
};

enum class HoldEnd {
    Started, // the hold was still recorded: it is cleared and the connect flow asked for
    Stale,   // a later start, stop or erase changed the hold: nothing was done
};

// Sleeps until `held_until` (ms since the epoch), then ends the hold if the record still holds
// exactly this one. There is no cancellation: a later command leaves a record that no longer
// matches. Every failure counts as stale. Blocks; never on the main thread.
HoldEnd end_hold_worker(HoldTimer const&, std::uint64_t held_until);

// The name end-of-hold timers run under in the platform's workers.
inline constexpr std::string_view hold_timer_worker_name = "hold-timer";

// Runs end_hold_worker on one of the platform's workers. Any thread.
void spawn_hold_timer(ShellServices const&, std::uint64_t held_until);

}
