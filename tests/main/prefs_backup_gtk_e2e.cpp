// The preferences window of the application, in real GTK windows on the test command's virtual
// screen and on the stand-in home: a backup and a restore asked for by the page through the
// bridge, with the restore confirmed in the real dialog, which belongs to the preferences window.
#include "main/gtk_app.h"
#include "main/local_home_wiring.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;
using namespace test_gtk;

TEST(PrefsWindow, BackupAndRestoreWorkFromThePreferencesWindow)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no display: run under xvfb-run";
    GtkApp app({
        .application_id = "com.lumaq.parvel.prefsbackuptest",
        .settings = [](app::LiveSettings& settings) { settings.start_limits.poll_interval = 30ms; },
    });
    auto& home = app.home;
    home.write_control({ { "desktop-home-restore", { { "extract", true } } } });
    fs::create_directories(home.data_dir() / "home");
    fs::create_directories(home.config_dir());
    std::ofstream(home.config_dir() / "local-server.json") << R"({"installed": true, "run": true})";

    EXPECT_EQ(app.run([&] {
        ASSERT_TRUE(wait_until([&] { return app.phase() == "running"; })) << "the home did not start: " << app.phase();
        auto shown = app.on_main([&] { return app::show_shell_window(*app.handle, "prefs"); });
        ASSERT_FALSE(shown.is_error()) << "the preferences window did not open";
        ASSERT_TRUE(app.page_ready("prefs"));

        // Backup.
        std::ofstream(home.data_dir() / "home" / "kept.txt") << "in the backup";
        auto backup = app.call("prefs", "local_server_backup");
        ASSERT_TRUE(backup["ok"] == true && backup["value"].is_string()) << backup;
        fs::path archive = backup["value"].get<std::string>();
        EXPECT_EQ(archive.parent_path(), home.data_dir() / "backups") << "not an archive of the backups folder";
        EXPECT_EQ(fs::status(archive).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        ASSERT_TRUE(wait_until([&] { return app.server_starts() == 2 && app.phase() == "running"; }))
            << "the home did not start again after the backup";

        // Restore, confirmed in the dialog.
        fs::remove(home.data_dir() / "home" / "kept.txt");
        std::ofstream(home.data_dir() / "home" / "later.txt") << "after the backup";
        auto const restoring = app.send("prefs", invoke("local_server_restore", { { "file", archive.string() } }));
        // The question belongs to the preferences window that asked: modal to it and above it
        // alone, not above every window on the screen.
        std::optional<XWindowLook> question;
        ASSERT_TRUE(wait_until([&] {
            question = app.on_main([] { return x_window_look("恢复这份家的备份"); });
            return question.has_value();
        })) << "no restore dialog";
        auto const prefs = app.on_main([] { return x_window_look("偏好设置"); });
        ASSERT_TRUE(prefs.has_value());
        EXPECT_EQ(question->transient_for, prefs->window);
        EXPECT_TRUE(question->has_state("_NET_WM_STATE_MODAL"));
        EXPECT_FALSE(question->has_state("_NET_WM_STATE_ABOVE"));
        ASSERT_TRUE(app.press_dialog("恢复这份家的备份"));
        auto restore = app.reports.wait(restoring, 60s);
        ASSERT_TRUE(restore) << "the restore never answered";
        EXPECT_EQ((*restore)["ok"], true) << *restore;
        EXPECT_EQ((*restore)["value"], nullptr) << *restore;
        EXPECT_TRUE(fs::exists(home.data_dir() / "home" / "kept.txt"));
        EXPECT_FALSE(fs::exists(home.data_dir() / "home" / "later.txt"));
        EXPECT_TRUE(wait_until([&] { return app.server_starts() == 3 && app.phase() == "running"; }))
            << "the home did not start again after the restore";
    }),
        0);
    EXPECT_TRUE(home.violations().empty());
}
