#pragma once

#include "backend/local_state.h"
#include "local_home/services.h"

#include <cstdint>

namespace local_home {

// What the end of a hold needs, copied out of the services so that the timer owns it (the state
// lives as long as the process).
struct HoldTimer {
    std::function<Result<support::AppDirs>()> app_dirs;
    // Asks for the start (request_start on the services).
    std::function<void(StartRequest)> start;
    State const* state = nullptr;

    static HoldTimer from(Services&);
};

enum class HoldEnd {
    Started, // the hold was still recorded: it is cleared and the connect flow asked for
    AlreadyRunning, // the hold was still recorded but the home runs or starts: only the hold is cleared
    Stale, // a later start, stop or erase changed the hold: nothing was done
};

// Ends the hold that lasts until `held_until` (ms since the epoch) if the record still holds
// exactly this one, and starts the home unless it runs or starts already. There is no cancellation: a later command
// leaves a record that no longer matches. Every failure counts as stale. Blocks on the disk; never on the main thread.
HoldEnd end_hold(HoldTimer const&, std::uint64_t held_until);

// Runs end_hold once the wall clock (the clock's now_ms) reads `held_until` or later. The timer
// wakes at the hold's end or after the clock's look interval, whichever comes first, and reads
// the wall clock again: a computer that slept or a clock set forward ends the hold within one
// interval of waking, a clock set back never ends it early. Any thread.
void spawn_hold_timer(Services&, std::uint64_t held_until);

// At start-up: a hold recorded with an end still ahead of `now_ms` gets the timer a timed stop
// gives it, as no timer outlives the process that set it. Any thread.
void resume_recorded_hold(Services&, backend::LocalState const&, std::uint64_t now_ms);

}
