/*
 * Builds a dispatcher over a command table holding the state commands, with test bodies filling in
 * the rest. It then calls those commands as given windows, checking the slot takes, the
 * keep_running answer, and the flags that cancel and reach-stop set in the shared state.
 */
#include "shell/state_commands.h"

#include "commands/dispatcher.h"
#include "commands/test_bodies.h"
#include "commands/test_calls.h"
#include "commands/test_windows.h"

#include <gtest/gtest.h>

#include <optional>

using namespace shell;
using commands::testing::window;
using Json = nlohmann::json;

class StateCommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        commands::CommandBodies bodies;
        add_state_commands(bodies, host, state);
        // The dispatcher is given a runner that calls each task at once on the calling thread, so
        // answer_at_once can return the answer straight away.
        dispatcher.emplace(commands::build_command_table(commands::testing::with_every_body(std::move(bodies)),
                               commands::testing::is_test_app_local_url),
            state, [](std::string const&, std::function<void()> task) { task(); });
    }

    platform::Answer invoke(std::string const& name, Json args, platform::CallingWindow from)
    {
        return commands::testing::answer_at_once(*dispatcher, name, std::move(args), std::move(from));
    }

    HostState host;
    local_home::State state;
    // Emplaced in SetUp, once the command bodies are built.
    std::optional<commands::Dispatcher> dispatcher;
};

TEST_F(StateCommandsTest, StateCommands)
{
    auto computers = window("computers", "app://localhost/computers.html");
    host.store_pair_link({ "https://h.example:8443", "ABCDEFGH2345" });
    // The pair link comes back as an object with server and code keys, and the second take finds
    // the slot empty.
    EXPECT_EQ(invoke("pair_link_take", {}, computers).value,
        (Json { { "server", "https://h.example:8443" }, { "code", "ABCDEFGH2345" } }));
    EXPECT_TRUE(invoke("pair_link_take", {}, computers).value.is_null());

    host.store_pending_link("PARVEL://connect?server=https://h.example");
    // prefs gets null; only the welcome window takes the pending link, once.
    EXPECT_TRUE(invoke("link_take", {}, commands::testing::prefs()).value.is_null());
    EXPECT_EQ(invoke("link_take", {}, commands::testing::welcome()).value, "PARVEL://connect?server=https://h.example");
    EXPECT_TRUE(invoke("link_take", {}, commands::testing::welcome()).value.is_null());

    // keep_running answers null for both settings in this setup.
    EXPECT_EQ(invoke("keep_running", {}, commands::testing::welcome()).value,
        (Json { { "autoLogin", nullptr }, { "autoRestart", nullptr } }));
    EXPECT_TRUE(invoke("local_server_cancel", {}, commands::testing::prefs()).value.is_null());
    // Each of these commands answers null and sets its flag in the shared local_home::State.
    EXPECT_TRUE(state.install_cancel);
    EXPECT_TRUE(invoke("local_server_reach_stop", {}, commands::testing::prefs()).value.is_null());
    EXPECT_TRUE(state.reach_stop_requested());
}
