// The preferences window of the application, in real GTK windows on the test command's virtual
// screen and on the stand-in home: a backup and a restore asked for by the page through the
// bridge, with the restore confirmed in the real dialog.
#include "backend/local_state.h"
#include "main/connect_flow.h"
#include "main/app_handle.h"
#include "main/consent_poller.h"
#include "main/live_address.h"
#include "main/live_settings.h"
#include "main/managed_states.h"
#include "main/setup.h"
#include "main/shell_bridge.h"
#include "main/stand_in_home.h"
#include "main/startup.h"
#include "platform/gtk/gtk_platform.h"
#include "shell/shell_state.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view report_prefix = "https://report.invalid/";

// What the page reported through open_external: "https://report.invalid/<name>?<json>".
class Reports {
public:
    void add(std::string const& url)
    {
        if (!url.starts_with(report_prefix))
            return;
        auto rest = url.substr(report_prefix.size());
        auto query = rest.find('?');
        std::lock_guard lock(m_mutex);
        m_reports[rest.substr(0, query)]
            = query == std::string::npos ? Json() : Json::parse(decode(rest.substr(query + 1)), nullptr, false);
    }
    std::optional<Json> get(std::string const& name)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_reports.find(name);
        return it == m_reports.end() ? std::nullopt : std::optional<Json>(it->second);
    }

private:
    static std::string decode(std::string const& text)
    {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '%' && i + 2 < text.size()) {
                out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += text[i];
            }
        }
        return out;
    }

    std::mutex m_mutex;
    std::map<std::string, Json> m_reports;
};

bool wait_for(std::function<bool()> done, std::chrono::seconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Calls `command` from the page and reports its answer as `name`.
std::string page_call(std::string const& name, std::string const& command, Json const& args)
{
    return "window.__parvelBridge.invoke(" + Json(command).dump() + ", " + args.dump()
        + ").then("
          "(value) => ({ ok: true, value }), (value) => ({ ok: false, value })).then((answer) => "
          "window.__parvelBridge.invoke('open_external', { url: '"
        + std::string(report_prefix) + name + "?' + encodeURIComponent(JSON.stringify(answer)) }));";
}

// Presses the confirm button of the open dialog titled `title`, as the user would. Main thread.
bool confirm_dialog(char const* title)
{
    bool pressed = false;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        if (GTK_IS_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window))
            && g_strcmp0(gtk_window_get_title(window), title) == 0) {
            gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_ACCEPT);
            pressed = true;
            break;
        }
    }
    g_list_free(windows);
    return pressed;
}

std::size_t server_starts(StandInHome const& home)
{
    std::size_t count = 0;
    for (auto const& start : home.events("start"))
        count += start.value("mode", "") == "server" ? 1 : 0;
    return count;
}

}

TEST(PrefsWindow, BackupAndRestoreWorkFromThePreferencesWindow)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no display: run under xvfb-run";
    forget_own_parvel_variables();
    StandInHome home;
    home.write_control({ { "desktop-home-restore", { { "extract", true } } } });
    fs::create_directories(home.data_dir() / "home");
    fs::create_directories(home.config_dir());
    std::ofstream(home.config_dir() / "local-server.json") << R"({"installed": true, "run": true})";

    Reports reports;
    auto context = config::build_app_context();
    platform::GtkPlatform gtk(platform::GtkPlatformOptions {
        .application_id = "com.lumaq.parvel.prefsbackuptest",
        .single_instance = false,
        .website_data_dir = {},
        .app_resources = app::serve_app_page,
        .exit_on_sigterm = false,
        .url_opener = [&reports](std::string const& url) -> Result<void> {
            reports.add(url);
            return {};
        },
        .arguments = {},
    });
    app::StateRegistry states;
    app::register_managed_states(states, context);
    auto settings = std::make_shared<app::LiveSettings>();
    settings->start_limits.poll_interval = std::chrono::milliseconds(30);
    settings->resources_dir = home.resources();
    settings->app_dirs = support::AppDirs { home.config_dir(), home.data_dir() };
    settings->downloads_dir = home.root() / "Downloads";
    states.manage("LiveSettings", std::move(settings));
    app::AppHandle handle(gtk, context, states);
    app::install_handlers(handle);

    auto phase = [&] { return states.get<shell::ShellState>().phase(); };
    auto on_main = [&](auto fn) { return gtk.post_to_main_and_wait(std::move(fn)); };
    auto evaluate
        = [&](std::string script) { return on_main([&gtk, script] { return gtk.evaluate_script("prefs", script); }); };

    std::string failure;
    auto drive = [&] {
        auto fail = [&](std::string text) { failure = std::move(text); };
        if (!wait_for([&] { return phase() == "running"; }, std::chrono::seconds(60)))
            return fail("the home did not start: " + phase());
        if (auto shown = on_main([&] { return app::show_shell_window(handle, "prefs"); });
            shown.is_error() || shown.value().is_error())
            return fail("the preferences window did not open");
        // The page is ready once its bridge answers.
        bool ready = wait_for(
            [&] {
                (void)evaluate("window.__parvelBridge && window.__parvelBridge.invoke('open_external', { url: '"
                    + std::string(report_prefix) + "ready' });");
                return reports.get("ready").has_value();
            },
            std::chrono::seconds(60));
        if (!ready)
            return fail("the preferences page never answered");

        // Backup.
        std::ofstream(home.data_dir() / "home" / "kept.txt") << "in the backup";
        (void)evaluate(page_call("backup", "local_server_backup", Json::object()));
        if (!wait_for([&] { return reports.get("backup").has_value(); }, std::chrono::seconds(60)))
            return fail("the backup never answered");
        auto backup = *reports.get("backup");
        if (!backup.value("ok", false) || !backup["value"].is_string())
            return fail("backup failed: " + backup.dump());
        fs::path archive = backup["value"].get<std::string>();
        if (archive.parent_path() != home.data_dir() / "backups"
            || (fs::status(archive).permissions() & fs::perms::all) != (fs::perms::owner_read | fs::perms::owner_write))
            return fail("not a private archive of the backups folder: " + archive.string());
        if (!wait_for([&] { return server_starts(home) == 2 && phase() == "running"; }, std::chrono::seconds(60)))
            return fail("the home did not start again after the backup");

        // Restore, confirmed in the dialog.
        fs::remove(home.data_dir() / "home" / "kept.txt");
        std::ofstream(home.data_dir() / "home" / "later.txt") << "after the backup";
        (void)evaluate(page_call("restore", "local_server_restore", Json { { "file", archive.string() } }));
        bool confirmed = wait_for(
            [&] {
                auto pressed = on_main([] { return confirm_dialog("恢复这份家的备份"); });
                return !pressed.is_error() && pressed.value();
            },
            std::chrono::seconds(30));
        if (!confirmed)
            return fail("no restore dialog");
        if (!wait_for([&] { return reports.get("restore").has_value(); }, std::chrono::seconds(60)))
            return fail("the restore never answered");
        auto restore = *reports.get("restore");
        if (restore != Json { { "ok", true }, { "value", nullptr } })
            return fail("restore failed: " + restore.dump());
        if (!fs::exists(home.data_dir() / "home" / "kept.txt") || fs::exists(home.data_dir() / "home" / "later.txt"))
            return fail("the home was not restored");
        if (!wait_for([&] { return server_starts(home) == 3 && phase() == "running"; }, std::chrono::seconds(60)))
            return fail("the home did not start again after the restore");
    };
    // Ends the loop once the test is over and the live window's pollers have stopped.
    auto drive_then_exit = [&] {
        drive();
        // A connect worker borrows the states and may start a poller: it ends first.
        wait_for([] { return app::running_connect_workers() == 0; }, std::chrono::seconds(30));
        states.get<app::LiveAddress>().set_live_address("", 0);
        wait_for([] { return app::running_consent_pollers() == 0; }, std::chrono::seconds(30));
        gtk.exit(failure.empty() ? 0 : 1);
    };

    std::thread driver;
    gtk.set_ready_handler([&]() -> Result<void> {
        auto set_up = app::setup_app(handle);
        driver = std::thread(drive_then_exit);
        return set_up;
    });
    std::atomic<bool> ended { false };
    std::thread watchdog([&] {
        wait_for([&] { return ended.load(); }, std::chrono::seconds(150));
        if (!ended)
            gtk.exit(99);
    });
    int code = gtk.run();
    ended = true;
    watchdog.join();
    if (driver.joinable())
        driver.join();
    EXPECT_EQ(code, 0) << failure;
    EXPECT_TRUE(failure.empty()) << failure;
    EXPECT_TRUE(home.violations().empty());
    states.get<backend::Backend>().stop_backend();
}
