#include "local_home/hold_timer.h"

#include "backend/local_state.h"
#include "local_home/home_lifecycle.h"
#include "platform/platform.h"

#include <algorithm>
#include <chrono>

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

namespace {

// A timed hold's timer between two looks at the wall clock.
struct HoldWatch {
    HoldTimer timer;
    LifecycleClock clock;
    platform::Platform* platform = nullptr;
    std::uint64_t held_until = 0;
};

void look_at_clock(HoldWatch watch);

// Until the hold's end or the next look, whichever comes first. Compared before the conversion:
// an end up to 2^64 - 1 ms fits no duration.
std::chrono::milliseconds next_sleep(HoldWatch const& watch, std::uint64_t now_ms)
{
    auto const left = watch.held_until > now_ms ? watch.held_until - now_ms : 0;
    auto const interval = std::max(watch.clock.hold_look_interval, std::chrono::milliseconds(0));
    if (left < static_cast<std::uint64_t>(interval.count()))
        return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(left));
    return interval;
}

void sleep_then_look(HoldWatch watch, std::chrono::milliseconds span)
{
    if (watch.clock.after) {
        auto const after = watch.clock.after;
        after(span, [watch = std::move(watch)] { look_at_clock(watch); });
        return;
    }
    // A look on the main thread only reads the clock; ending the hold blocks on the disk.
    auto& platform = *watch.platform;
    platform.repeat_on_main(span, [watch = std::move(watch)] {
        look_at_clock(watch);
        return false;
    });
}

void look_at_clock(HoldWatch watch)
{
    auto const now = watch.clock.now_ms();
    if (now < watch.held_until) {
        auto const span = next_sleep(watch, now);
        sleep_then_look(std::move(watch), span);
        return;
    }
    if (watch.clock.after) {
        (void)end_hold(watch.timer, watch.held_until);
        return;
    }
    watch.platform->blocking_pool().run(
        [timer = std::move(watch.timer), held_until = watch.held_until] { (void)end_hold(timer, held_until); });
}

}

void spawn_hold_timer(Services& services, std::uint64_t held_until)
{
    HoldWatch watch {
        .timer = HoldTimer::from(services),
        .clock = services.clock,
        .platform = &services.platform,
        .held_until = held_until,
    };
    auto const span = next_sleep(watch, watch.clock.now_ms());
    sleep_then_look(std::move(watch), span);
}

void resume_recorded_hold(Services& services, backend::LocalState const& recorded, std::uint64_t now_ms)
{
    if (recorded.held && recorded.held_until && *recorded.held_until > now_ms)
        spawn_hold_timer(services, *recorded.held_until);
}

}
