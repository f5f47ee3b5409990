#include "shell/shell_services.h"

#include <gtest/gtest.h>

namespace {

shell::ShellHooks every_hook()
{
    return shell::ShellHooks {
        .open_live_window = [](std::string const&) -> Result<void> { return {}; },
        .live_address = [] { return std::string(); },
        .set_live_address = [](std::string, std::uint16_t) {},
        .grant_live_origin = [](std::string const&, std::string const&) -> Result<void> { return {}; },
        .spawn_connect_worker = [] {},
        .open_computers_window = []() -> Result<void> { return {}; },
        .local_server_status = [] { return nlohmann::json::object(); },
        .phase_changed = [](std::string const&) {},
        .try_hold_connection_gate = [] { return std::unique_lock<std::mutex>(); },
        .connect_local_backend = [](shell::StartFor) -> Result<void> { return {}; },
        .tailscale_state = [] { return nlohmann::json::object(); },
        .change_local_reach = [](bool) { return nlohmann::json::object(); },
        .withdraw_publication = [] {},
    };
}

}

TEST(ShellHooksDeathTest, StartUpStopsNamingTheHookThatIsNotSet)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    shell::verify_hooks(every_hook());

    struct Case {
        char const* name;
        void (*unset)(shell::ShellHooks&);
    };
    Case const cases[] = {
        { "open_live_window", [](shell::ShellHooks& h) { h.open_live_window = nullptr; } },
        { "try_hold_connection_gate", [](shell::ShellHooks& h) { h.try_hold_connection_gate = nullptr; } },
        { "withdraw_publication", [](shell::ShellHooks& h) { h.withdraw_publication = nullptr; } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto hooks = every_hook();
        c.unset(hooks);
        EXPECT_DEATH(shell::verify_hooks(hooks), std::string("the shell hook ") + c.name + " is not set");
    }
}
