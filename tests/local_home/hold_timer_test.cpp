#include "backend/local_state.h"
#include "local_home/hold_timer.h"
#include "local_home_fixture.h"

#include <atomic>
#include <memory>

// Without a clock of the test's own, the end of a hold waits on a main-loop timer and ends the
// hold off the main thread.
TEST_F(LocalHomeFixture, HoldEndsOnItsOwnTimerAndLaterHoldsWaitForTheirs)
{
    std::filesystem::create_directories(config_dir());
    backend::LocalState held;
    held.installed = true;
    held.held = true;
    held.held_until = local_home::system_now_ms() + 50;
    ASSERT_FALSE(backend::save_local_state(config_dir(), held).is_error());

    local_home::spawn_hold_timer(services, *held.held_until);
    local_home::spawn_hold_timer(services, *held.held_until + 86'400'000);
    ASSERT_TRUE(platform.pump_until([&] { return !backend::load_local_state(config_dir(), data_dir()).held; }));
    EXPECT_EQ(backend::load_local_state(config_dir(), data_dir()).held_until, std::nullopt);
    EXPECT_EQ(platform.timers(), 1u) << "the hold a day later still waits";
}

// On the main loop's timers too, the hold ends once the wall clock passes its end: here the wall
// clock jumps an hour ahead, as after a sleep, and the timers' own clock moves on by a few looks.
TEST_F(LocalHomeFixture, MainLoopHoldTimerFollowsTheWallClock)
{
    std::filesystem::create_directories(config_dir());
    auto wall = std::make_shared<std::atomic<std::uint64_t>>(local_home::system_now_ms());
    services.clock.now_ms = [wall] { return wall->load(); };
    services.clock.hold_look_interval = std::chrono::milliseconds(20);
    backend::LocalState held;
    held.installed = true;
    held.held = true;
    held.held_until = *wall + 3'600'000;
    ASSERT_FALSE(backend::save_local_state(config_dir(), held).is_error());

    local_home::spawn_hold_timer(services, *held.held_until);
    ASSERT_TRUE(platform.pump_until([&] { return platform.timer_ticks() >= 5; }));
    EXPECT_TRUE(backend::load_local_state(config_dir(), data_dir()).held);
    EXPECT_EQ(platform.timers(), 1u) << "the timer looks again";

    *wall += 3'600'000;
    ASSERT_TRUE(platform.pump_until([&] { return !backend::load_local_state(config_dir(), data_dir()).held; }));
    EXPECT_TRUE(platform.pump_until([&] { return platform.timers() == 0u; }));
}
