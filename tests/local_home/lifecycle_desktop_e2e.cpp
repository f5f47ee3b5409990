// The application's own code on real GTK windows and web views, on the stand-in home: from a
// fresh data folder the welcome page installs the local home and ends in the live window; the
// preferences page then stops, starts, restarts and erases it. The pages drive the commands
// through the bridge by script; a report command of this test carries their answers back.
#include "backend/local_state.h"
#include "local_home/lifecycle_commands.h"
#include "main/gtk_app.h"
#include "main/local_home_wiring.h"
#include "main/reach_wiring.h"
#include "platform/gtk/program_session_bus.h"
#include "reach/reach_change.h"
#include "reach/stand_in_tailscale.h"
#include "reach/tailnet_status.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

using namespace test_gtk;
namespace fs = std::filesystem;

// The applications of every test register on the one bus of the program, the one the second test
// asks them on.
auto* const session_bus = testing::AddGlobalTestEnvironment(new ProgramSessionBus);

TEST(LifecycleDesktop, InstallFromWelcomeThenStopStartRestartAndEraseFromPreferences)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no display: run under xvfb-run";
    GtkApp desktop({ .application_id = "com.lumaq.parvel.lifecycletest" });

    EXPECT_EQ(desktop.run([&] {
        // A fresh data folder opens the welcome window.
        ASSERT_TRUE(desktop.page_ready("welcome"));
        auto installed = desktop.call("welcome", "local_server_install",
            { { "choice", { { "name", "测试者" }, { "email", nullptr }, { "reach", false } } } });
        EXPECT_EQ(installed, (Json { { "ok", true }, { "tag", installed["tag"] }, { "value", nullptr } }));
        ASSERT_TRUE(wait_until([&] { return desktop.settled_on("running"); }));
        auto const port = desktop.home_port();
        ASSERT_TRUE(port);
        auto const origin = "http://127.0.0.1:" + std::to_string(*port);
        // The live window shows the home, logged in through the hand-over.
        EXPECT_TRUE(wait_until([&] { return desktop.live_url().starts_with(origin + "/"); })) << desktop.live_url();
        EXPECT_EQ(backend::load_local_state(desktop.home.config_dir(), desktop.home.data_dir()).owner_name, "测试者");

        EXPECT_TRUE(desktop.call("welcome", "show_window", { { "name", "prefs" } })["ok"]);
        ASSERT_TRUE(desktop.page_ready("prefs"));

        EXPECT_EQ(desktop.call("prefs", "local_server_stop", { { "forget", false } })["value"], nullptr);
        EXPECT_EQ(desktop.phase(), "stopped");
        EXPECT_FALSE(desktop.home_port());
        EXPECT_TRUE(backend::load_local_state(desktop.home.config_dir(), desktop.home.data_dir()).held);

        EXPECT_EQ(desktop.call("prefs", "local_server_start")["value"], nullptr);
        EXPECT_TRUE(wait_until([&] { return desktop.settled_on("running") && desktop.server_starts() == 2; }));
        EXPECT_FALSE(backend::load_local_state(desktop.home.config_dir(), desktop.home.data_dir()).held);

        EXPECT_EQ(desktop.call("prefs", "local_server_restart")["value"], nullptr);
        EXPECT_TRUE(wait_until([&] { return desktop.server_starts() == 3 && desktop.settled_on("running"); }));
        auto const restarted = desktop.home_port();
        ASSERT_TRUE(restarted);
        EXPECT_TRUE(wait_until(
            [&] { return desktop.live_url().starts_with("http://127.0.0.1:" + std::to_string(*restarted) + "/"); }));

        auto erased = desktop.call("prefs", "local_server_erase");
        EXPECT_EQ(erased["ok"], true) << erased;
        auto const folder = fs::path(erased["value"].get<std::string>());
        EXPECT_EQ(folder.parent_path(), desktop.home.data_dir());
        EXPECT_TRUE(folder.filename().string().starts_with("erased-"));
        EXPECT_TRUE(fs::is_directory(folder / "home"));
        EXPECT_TRUE(fs::exists(folder / "owner-key"));
        EXPECT_FALSE(fs::exists(desktop.home.data_dir() / "home"));
        EXPECT_EQ(desktop.phase(), "off");
        EXPECT_FALSE(desktop.home_port());
        EXPECT_TRUE(desktop.on_main([&] {
            return !desktop.platform->has_window("live") && desktop.platform->has_window("welcome")
                && desktop.platform->is_window_visible("welcome").release_value();
        }));
        EXPECT_EQ(desktop.call("welcome", "welcome_mode_take")["value"], "owner");
        for (auto const& violation : desktop.home.violations())
            ADD_FAILURE() << violation;
    }),
        0);
}

// The starting page stands in for a stopped home when the application shows it; a home's page that
// sends itself there stays on the home.
TEST(LifecycleDesktop, OnlyTheApplicationShowsTheStartingPageInTheLiveWindow)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no display: run under xvfb-run";
    GtkApp desktop({ .application_id = "com.lumaq.parvel.startingpagetest" });
    desktop.home.write_control(Json::object());
    fs::create_directories(desktop.home.config_dir());
    std::ofstream(desktop.home.config_dir() / "local-server.json") << R"({"installed": true, "run": true})";
    std::string const starting_page = "parvel-app://localhost/starting.html";

    EXPECT_EQ(desktop.run([&] {
        ASSERT_TRUE(wait_until([&] { return desktop.settled_on("running"); }));
        auto const port = desktop.home_port();
        ASSERT_TRUE(port);
        auto const origin = "http://127.0.0.1:" + std::to_string(*port);
        ASSERT_TRUE(wait_until([&] { return desktop.live_url().starts_with(origin + "/org/"); })) << desktop.live_url();

        // The page goes to the starting page and, a moment later, to a page of its own: that one
        // reaches the home only when the page was still there to ask for it.
        ASSERT_TRUE(desktop.page_ready("live"));
        desktop.on_main([&] {
            (void)desktop.platform->evaluate_script("live",
                "location.href = '" + starting_page
                    + "'; setTimeout(() => { location.href = '/after-the-starting-page'; }, 500);");
        });
        auto const asked_after = [&] {
            auto const requests = desktop.home.requests();
            return std::find(requests.begin(), requests.end(), "GET /after-the-starting-page") != requests.end();
        };
        EXPECT_TRUE(wait_until(asked_after, 30s)) << "the home's page was taken away: " << desktop.live_url();
        EXPECT_TRUE(wait_until([&] { return desktop.live_url() == origin + "/after-the-starting-page"; }, 30s))
            << desktop.live_url();

        // Stopped, the home gives way to the starting page, which the application shows.
        ASSERT_FALSE(desktop
                         .on_main([&] {
                             return local_home::hold_or_forget_local_home(
                                 app::local_home_services(*desktop.handle), false, std::nullopt);
                         })
                         .is_error());
        EXPECT_TRUE(wait_until([&] { return desktop.live_url() == starting_page; })) << desktop.live_url();
        EXPECT_TRUE(desktop.page_ready("live")) << "the starting page did not load";
    }),
        0);
}

namespace {

// Where the application answers its actions on the bus: its connection's unique name and its
// object path. Main thread.
std::pair<std::string, std::string> action_address()
{
    auto* application = g_application_get_default();
    auto* bus = application ? g_application_get_dbus_connection(application) : nullptr;
    if (!bus)
        return {};
    return { g_dbus_connection_get_unique_name(bus), g_application_get_dbus_object_path(application) };
}

// The quickest of a few calls of the application's action list: a main thread that is blocked
// answers none of them quickly.
std::chrono::milliseconds quickest_action_call(GDBusConnection* bus, std::pair<std::string, std::string> const& address)
{
    auto quickest = std::chrono::milliseconds::max();
    for (int i = 0; i < 5; ++i) {
        auto const started = std::chrono::steady_clock::now();
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(bus, address.first.c_str(), address.second.c_str(),
            "org.gtk.Actions", "List", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        EXPECT_EQ(error, nullptr) << error->message;
        EXPECT_NE(reply, nullptr);
        quickest = std::min(quickest,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
    }
    return quickest;
}

bool ran(StandInTailscale const& tool, std::vector<std::string> const& args)
{
    auto const runs = tool.runs();
    return std::find(runs.begin(), runs.end(), args) != runs.end();
}

}

TEST(LifecycleDesktop, WindowsAnswerWhileTheTailnetToolHangs)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no display: run under xvfb-run";
    auto const& bus_address = ProgramSessionBus::address();
    ASSERT_FALSE(bus_address.empty()) << "no session bus";
    StandInTailscale tool;
    tool.control({ { "status", { { "hang", true } } }, { "serve_off", { { "hang", true } } } });
    GtkApp desktop({ .application_id = "com.lumaq.parvel.responsivetest" });
    fs::create_directories(desktop.home.config_dir());
    std::ofstream(desktop.home.config_dir() / "local-server.json") << R"({"installed": true, "run": true})";

    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_dbus_connection_new_for_address_sync(bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(bus, nullptr) << error->message;

    EXPECT_EQ(desktop.run([&] {
        ASSERT_TRUE(wait_until([&] { return desktop.settled_on("running"); }));
        auto const actions = desktop.on_main([] { return action_address(); });
        ASSERT_FALSE(actions.first.empty()) << "the application is not on the bus";
        // The tool's runs are cut short well after the measurements.
        reach::TailscaleLimits limits;
        limits.status = 5s;
        limits.off = 5s;
        desktop.on_main([&] {
            auto& hooks = app::local_home_services(*desktop.handle).hooks;
            hooks.tailscale_state = [options = tool.options(limits)] { return reach::tailscale_state(options); };
            hooks.withdraw_publication = [handle = *desktop.handle, options = tool.options(limits)] {
                reach::withdraw_publication(app::reach_local_home(handle), options);
            };
        });
        auto const port = desktop.home_port();
        ASSERT_TRUE(port);
        ASSERT_FALSE(backend::update_local_state(desktop.home.config_dir(), desktop.home.data_dir(),
            [&](backend::LocalState& state) -> Result<backend::Change> {
                state.public_url = "https://parvel-dev.tail0000.ts.net";
                state.reach_port = *port;
                return backend::Change::Save;
            }).is_error());
        ASSERT_FALSE(desktop.on_main([&] { return app::show_shell_window(*desktop.handle, "prefs"); }).is_error());
        ASSERT_TRUE(desktop.page_ready("prefs"));

        // A status while `tailscale status` hangs.
        auto const status = desktop.send("prefs", invoke("local_server_status"));
        ASSERT_TRUE(wait_until([&] { return ran(tool, { "status", "--json" }); }));
        EXPECT_LE(quickest_action_call(bus, actions), 100ms) << "while the tailnet is asked for its state";
        EXPECT_TRUE(desktop.reports.wait(status, 30s));

        // An erase while `tailscale serve ... off` hangs.
        auto const erase = desktop.send("prefs", invoke("local_server_erase"));
        ASSERT_TRUE(wait_until([&] { return ran(tool, { "serve", "--https=443", "off" }); }));
        EXPECT_LE(quickest_action_call(bus, actions), 100ms) << "while an erase withdraws the publication";
        auto const erased = desktop.reports.wait(erase, 60s);
        ASSERT_TRUE(erased);
        EXPECT_EQ((*erased)["ok"], true) << *erased;
        EXPECT_EQ(desktop.phase(), "off");
    }),
        0);
}
