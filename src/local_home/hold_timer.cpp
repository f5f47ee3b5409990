#include "local_home/hold_timer.h"

#include "backend/local_state.h"
#include "local_home/home_lifecycle.h"
#include "platform/platform.h"

namespace local_home {

HoldTimer HoldTimer::from(Services& services)
{
    return HoldTimer {
        .app_dirs = services.app_dirs,
        .start = [&services](StartRequest request) { request_start(services, request); },
        .state = &services.state,
    };
}

HoldEnd end_hold(HoldTimer const& timer, std::uint64_t held_until)
{
    auto dirs = timer.app_dirs();
    if (dirs.is_error())
        return HoldEnd::Stale;
    // Asked for before the record is looked at: a stop writes the record before it counts
    // itself, so it either shows in the record here or ends this start.
    auto const request = timer.state->start_request();
    bool ended = false;
    auto saved = backend::update_local_state(
        dirs.value().config_dir, dirs.value().data_dir, [&](backend::LocalState& state) -> Result<backend::Change> {
            if (!state.held || state.held_until != held_until)
                return backend::Change::Keep;
            state.held = false;
            state.held_until.reset();
            ended = true;
            return backend::Change::Save;
        });
    if (saved.is_error() || !ended)
        return HoldEnd::Stale;
    // A restart during the hold runs the home already: starting it again would cut off whatever
    // the person is doing in it.
    if (auto const phase = timer.state->phase(); phase == "running" || phase == "starting")
        return HoldEnd::AlreadyRunning;
    if (timer.start)
        timer.start(request);
    return HoldEnd::Started;
}

void spawn_hold_timer(Services& services, std::uint64_t held_until)
{
    auto const now = services.clock.now_ms();
    auto const span = std::chrono::milliseconds(held_until > now ? held_until - now : 0);
    auto then = [timer = HoldTimer::from(services), held_until] { (void)end_hold(timer, held_until); };
    if (services.clock.after) {
        services.clock.after(span, std::move(then));
        return;
    }
    auto& platform = services.platform;
    platform.repeat_on_main(span, [&platform, then = std::move(then)] {
        platform.blocking_pool().run(then);
        return false;
    });
}

void resume_recorded_hold(Services& services, backend::LocalState const& recorded, std::uint64_t now_ms)
{
    if (recorded.held && recorded.held_until && *recorded.held_until > now_ms)
        spawn_hold_timer(services, *recorded.held_until);
}

}
