#include "local_home/services.h"
#include "local_home/stand_in_hooks.h"

#include <gtest/gtest.h>

TEST(HooksDeathTest, StartUpStopsNamingTheHookThatIsNotSet)
{
    // The threadsafe style re-runs the test binary for each death check rather than forking from
    // the test's current state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    local_home::verify_hooks(local_home::testing::stand_in_hooks());

    struct Case {
        char const* name;
        void (*unset)(local_home::Hooks&);
    };
    Case const cases[] = {
        { "open_live_window", [](local_home::Hooks& h) { h.open_live_window = nullptr; } },
        { "open_live_login", [](local_home::Hooks& h) { h.open_live_login = nullptr; } },
        { "withdraw_publication", [](local_home::Hooks& h) { h.withdraw_publication = nullptr; } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto hooks = local_home::testing::stand_in_hooks();
        c.unset(hooks);
        EXPECT_DEATH(local_home::verify_hooks(hooks), std::string("the local home hook ") + c.name + " is not set");
    }
}
