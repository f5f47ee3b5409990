/*
 * Ends a timed hold at its time. spawn_hold_timer copies what it needs out of the services into a
 * HoldTimer and starts a named worker. The worker sleeps until the hold's end, clears the recorded
 * hold through update_local_state, and asks for the connect worker only when it cleared it.
 */
#include "shell/hold_timer.h"

#include "backend/local_state.h"
#include "platform/platform.h"

namespace shell {

HoldTimer HoldTimer::from(ShellServices const& services)
{
    return HoldTimer { .app_dirs = services.app_dirs, .clock = services.clock, .spawn_connect_worker = services.hooks.spawn_connect_worker };
}

HoldEnd end_hold_worker(HoldTimer const& timer, std::uint64_t held_until)
{
    auto const now = timer.clock.now_ms();
    // A time already past skips the sleep. The subtraction is done only when held_until is later,
    // so it cannot underflow.
    if (held_until > now)
        timer.clock.sleep(std::chrono::milliseconds(held_until - now));
    auto dirs = timer.app_dirs();
    if (dirs.is_error())
        return HoldEnd::Stale;
    bool ended = false;
    auto saved = backend::update_local_state(dirs.value().config_dir, dirs.value().data_dir,
        [&](backend::LocalState& state) -> Result<backend::Change> {
            // Matching the exact held_until is what makes older timers harmless, since a newer
            // hold records another time.
            if (!state.held || state.held_until != held_until)
                return backend::Change::Keep;
            state.held = false;
            state.held_until.reset();
            ended = true;
            return backend::Change::Save;
        });
    if (saved.is_error() || !ended)
        return HoldEnd::Stale;
    // The connect hook is optional; without it the hold is still cleared and Started is returned.
    if (timer.spawn_connect_worker)
        timer.spawn_connect_worker();
    return HoldEnd::Started;
}

void spawn_hold_timer(ShellServices const& services, std::uint64_t held_until)
{
    // The timer is captured by value, so the worker keeps no reference to the services.
    services.platform.workers().start(std::string(hold_timer_worker_name),
        [timer = HoldTimer::from(services), held_until] { (void)end_hold_worker(timer, held_until); });
}

}
