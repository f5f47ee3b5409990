// The application's own code on real GTK windows and web views, on the stand-in home: from a
// fresh data folder the welcome page installs the local home and ends in the live window; the
// preferences page then stops, starts, restarts and erases it. The pages drive the commands
// through the bridge by script; a report command of this test carries their answers back.
#include "backend/local_state.h"
#include "main/gtk_app.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace test_gtk;
namespace fs = std::filesystem;

TEST(LifecycleDesktop, InstallFromWelcomeThenStopStartRestartAndEraseFromPreferences)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no display: run under xvfb-run";
    GtkApp desktop({ .application_id = "com.lumaq.parvel.lifecycletest" });

    EXPECT_EQ(desktop.run([&] {
        // A fresh data folder opens the welcome window.
        ASSERT_TRUE(desktop.page_ready("welcome"));
        auto installed = desktop.call("welcome", "local_server_install", { { "choice", { { "name", "测试者" }, { "email", nullptr }, { "reach", false } } } });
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
        EXPECT_TRUE(wait_until([&] { return desktop.live_url().starts_with("http://127.0.0.1:" + std::to_string(*restarted) + "/"); }));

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
        EXPECT_TRUE(desktop.on_main([&] { return !desktop.platform->has_window("live") && desktop.platform->has_window("welcome") && desktop.platform->is_window_visible("welcome").release_value(); }));
        EXPECT_EQ(desktop.call("welcome", "welcome_mode_take")["value"], "owner");
        for (auto const& violation : desktop.home.violations())
            ADD_FAILURE() << violation;
    }), 0);
}
