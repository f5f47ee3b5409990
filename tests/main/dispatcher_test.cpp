/*
 * Runs the application's command handler on a headless platform and calls commands as pages would.
 * The test builds the context, registers the states, services, command states and handlers on an
 * AppHandle, then opens two windows. It calls commands from those windows and pumps the platform
 * until each answer comes back. It checks which window may use a host command, that missing
 * arguments are reported before the window check, and that quitting sets exit code 0.
 */
#include "main/local_home_wiring.h"
#include "main/managed_states.h"
#include "main/startup.h"
#include "platform/app_url.h"
#include "platform/headless/headless_platform.h"

#include <gtest/gtest.h>

using namespace app;
using Json = nlohmann::json;

// The application's command handler serves the page commands through the bridge.
TEST(AppCommands, ShellPagesReachTheirCommands)
{
    // The context gets an empty asset list; no page file is read here.
    auto context = config::build_app_context({ .identifier = "com.lumaq.parvel.dev", .assets = {} });
    StateRegistry states;
    register_managed_states(states, context);
    platform::HeadlessPlatform platform;
    AppHandle app(platform, context, states);
    register_local_home_services(app);
    register_command_states(app);
    install_handlers(app);
    // "welcome" opens the app's own page URL; "live" opens a loopback address, and host commands
    // refuse that window.
    for (auto const* label : { "welcome", "live" }) {
        auto url = std::string(label) == "welcome" ? platform::app_page_url("shell/index.html")
                                                   : std::string("http://127.0.0.1:4000/");
        ASSERT_FALSE(
            platform.create_window(platform::WindowOptions { .label = label, .url = url, .title = label }).is_error());
    }
    // page_invoke returns a shared answer whose done flag is set once the handler responds.
    // pump_until runs the platform until then, and the command name goes into any failure message.
    auto call = [&](std::string const& label, std::string const& name, Json args = Json::object()) {
        auto answer = platform.page_invoke(label, name, std::move(args));
        EXPECT_TRUE(platform.pump_until([&] { return answer->done; })) << name;
        return *answer;
    };

    auto info = call("welcome", "app_info");
    EXPECT_TRUE(info.ok);
    EXPECT_EQ(info.value["version"], context.version_text());
    EXPECT_EQ(info.value["os"], "linux");

    auto refused = call("live", "app_info");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "这个窗口不能使用宿主命令");

    auto unknown = call("welcome", "Notify");
    EXPECT_FALSE(unknown.ok);

    // The arguments are read before the window check: a call that lacks one is told which,
    // whichever window it comes from; a whole call from a window the command does not admit is
    // refused.
    auto unread = call("welcome", "computer_remove");
    EXPECT_FALSE(unread.ok);
    ASSERT_TRUE(unread.value.is_string());
    EXPECT_NE(unread.value.get<std::string>().find("registrationId"), std::string::npos) << unread.value;
    auto not_for_welcome = call("welcome", "computer_remove", { { "registrationId", "r" } });
    EXPECT_FALSE(not_for_welcome.ok);
    EXPECT_EQ(not_for_welcome.value, "只有本机电脑设置窗口可以使用此操作");

    // On a fresh context the workspace list comes back as an empty JSON array, not null.
    EXPECT_EQ(call("welcome", "workspaces_get").value, Json::array());
    EXPECT_TRUE(call("welcome", "quit_app").ok);
    EXPECT_EQ(platform.exit_code(), 0);
}
