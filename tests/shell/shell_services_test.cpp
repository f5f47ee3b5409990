#include "shell/shell_services.h"
#include "shell/stand_in_hooks.h"

#include <gtest/gtest.h>

TEST(ShellHooksDeathTest, StartUpStopsNamingTheHookThatIsNotSet)
{
    // The threadsafe style runs each death case in a freshly started copy of the test binary, so
    // threads left by other tests do not get in the way.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    shell::verify_hooks(shell::testing::stand_in_hooks());

    struct Case {
        char const* name;
        void (*unset)(shell::ShellHooks&);
    };
    Case const cases[] = {
        { "open_live_window", [](shell::ShellHooks& h) { h.open_live_window = nullptr; } },
        { "open_live_login", [](shell::ShellHooks& h) { h.open_live_login = nullptr; } },
        { "withdraw_publication", [](shell::ShellHooks& h) { h.withdraw_publication = nullptr; } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto hooks = shell::testing::stand_in_hooks();
        c.unset(hooks);
        EXPECT_DEATH(shell::verify_hooks(hooks), std::string("the shell hook ") + c.name + " is not set");
    }
}
