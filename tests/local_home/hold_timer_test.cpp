#include "backend/local_state.h"
#include "local_home/hold_timer.h"
#include "local_home_fixture.h"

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
