// The application's own code on real GTK windows and web views, on the stand-in home: from a
// fresh data folder the welcome page installs the local home and ends in the live window; the
// preferences page then stops, starts, restarts and erases it. The pages drive the commands
// through the bridge by script; a report command of this test carries their answers back.
#include "backend/backend_state.h"
#include "backend/local_state.h"
#include "main/connect_flow.h"
#include "main/consent_poller.h"
#include "main/live_address.h"
#include "main/live_settings.h"
#include "main/managed_states.h"
#include "main/shell_bridge.h"
#include "main/stand_in_home.h"
#include "main/startup.h"
#include "platform/app_url.h"
#include "platform/gtk/gtk_platform.h"
#include "shell/command_table.h"
#include "shell/dispatcher.h"
#include "shell/platform_bridge.h"
#include "shell/shell_commands.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// What the pages reported, by tag.
class Reports {
public:
    void add(std::string tag, Json report)
    {
        std::lock_guard lock(m_mutex);
        m_reports[std::move(tag)] = std::move(report);
        m_changed.notify_all();
    }
    std::optional<Json> wait(std::string const& tag, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, limit, [&] { return m_reports.contains(tag); }))
            return std::nullopt;
        return m_reports[tag];
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, Json> m_reports;
};

bool wait_until(std::function<bool()> const& done, std::chrono::milliseconds limit = 60s)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Calls `command` from the page in `label` and reports the answer under `tag`.
std::string invoke_script(std::string const& command, Json const& args, std::string const& tag)
{
    auto const t = Json(tag).dump();
    return "(() => { const b = window.__parvelBridge; b.invoke(" + Json(command).dump() + ", " + args.dump()
        + ").then((v) => b.invoke('test_report', { tag: " + t + ", ok: true, value: v === undefined ? null : v }),"
          " (e) => b.invoke('test_report', { tag: " + t + ", ok: false, value: String(e) })); })()";
}

struct Desktop {
    Desktop()
        : context(config::build_app_context())
    {
        home.write_control(Json::object());
        app::register_managed_states(states, context);
        auto settings = std::make_shared<app::LiveSettings>();
        settings->resources_dir = home.resources();
        settings->app_dirs = support::AppDirs { home.config_dir(), home.data_dir() };
        settings->downloads_dir = home.root() / "Downloads";
        states.manage("LiveSettings", std::move(settings));
        platform = std::make_unique<platform::GtkPlatform>(platform::GtkPlatformOptions {
            .application_id = "com.lumaq.parvel.lifecycletest",
            .single_instance = false,
            .website_data_dir = {},
            .app_resources = app::serve_app_page,
            .exit_on_sigterm = false,
            .url_opener = [](std::string const&) -> Result<void> { return {}; },
            .arguments = {},
        });
        handle.emplace(*platform, context, states);
        app::install_handlers(*handle);
        // The application's own commands, and one that carries the pages' answers to the test.
        auto& services = app::shell_services(*handle);
        shell::CommandBodies bodies;
        shell::add_shell_commands(bodies, services);
        dispatcher = std::make_unique<shell::Dispatcher>(shell::build_command_table(std::move(bodies), platform::is_app_local_url),
            services.state, shell::platform_blocking_runner(*platform));
        platform->set_command_handler([this](platform::CommandCall& call) {
            if (call.name != "test_report")
                return shell::dispatch_platform_call(*dispatcher, call);
            reports.add(call.args.value("tag", ""), call.args);
            call.responder.resolve(nullptr);
            return true;
        });
    }

    template<typename Fn>
    auto on_main(Fn fn)
    {
        // Generous: a sanitized build on a busy machine may keep the main thread on a page for long.
        auto result = platform->post_to_main_and_wait(std::move(fn), 30s);
        EXPECT_FALSE(result.is_error());
        return result.is_error() ? decltype(result.release_value()) {} : result.release_value();
    }

    // Waits until the page of `label` can use the bridge.
    bool page_ready(std::string const& label)
    {
        auto const tag = "ready-" + label + "-" + std::to_string(++m_ready_tries);
        for (int attempt = 0; attempt < 100; ++attempt) {
            auto const try_tag = tag + "-" + std::to_string(attempt);
            on_main([this, label, try_tag] {
                if (platform->has_window(label))
                    (void)platform->evaluate_script(label, "window.__parvelBridge && " + invoke_script("app_info", Json::object(), try_tag));
                return true;
            });
            if (reports.wait(try_tag, 300ms))
                return true;
        }
        return false;
    }

    // Runs `command` in the page of `label` and waits for its answer: {ok, value}.
    Json call(std::string const& label, std::string const& command, Json args = Json::object())
    {
        auto const tag = command + "-" + std::to_string(++m_calls);
        on_main([this, label, script = invoke_script(command, args, tag)] { return !platform->evaluate_script(label, script).is_error(); });
        auto report = reports.wait(tag, 120s);
        EXPECT_TRUE(report) << command;
        return report.value_or(Json { { "ok", false }, { "value", "no answer" } });
    }

    std::string phase() { return states.get<shell::ShellState>().phase(); }
    std::optional<std::uint16_t> home_port() { return states.get<backend::Backend>().running_backend_port(); }
    bool connect_flow_idle()
    {
        std::unique_lock gate(states.get<app::ConnectionGate>().mutex, std::try_to_lock);
        return gate.owns_lock();
    }
    bool settled_on(std::string const& wanted) { return phase() == wanted && connect_flow_idle(); }
    std::size_t server_starts() const
    {
        std::size_t count = 0;
        for (auto const& start : home.events("start"))
            count += start.value("mode", "") == "server";
        return count;
    }
    std::string live_url()
    {
        return on_main([this]() -> std::string {
            if (!platform->has_window("live"))
                return {};
            auto url = platform->window_url("live");
            return url.is_error() ? std::string() : url.release_value();
        });
    }

    StandInHome home;
    config::AppContext context;
    app::StateRegistry states;
    std::unique_ptr<platform::GtkPlatform> platform;
    std::optional<app::AppHandle> handle;
    std::unique_ptr<shell::Dispatcher> dispatcher;
    Reports reports;

private:
    int m_ready_tries = 0;
    int m_calls = 0;
};

}

TEST(LifecycleDesktop, InstallFromWelcomeThenStopStartRestartAndEraseFromPreferences)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no display: run under xvfb-run";
    std::signal(SIGPIPE, SIG_IGN);
    Desktop desktop;

    std::thread driver([&] {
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
    });
    // The loop runs here until the driver is done, or a watchdog gives up.
    std::thread ender([&] {
        driver.join();
        // A connect worker borrows the states, may need the loop and may start a poller: it
        // ends while the loop still runs.
        EXPECT_TRUE(wait_until([] { return app::running_connect_workers() == 0; }));
        desktop.platform->exit(0);
    });
    EXPECT_EQ(desktop.platform->run(), 0);
    ender.join();
    // Pollers end once the live address changes; none may outlive the states.
    desktop.states.get<app::LiveAddress>().set_live_address("", 0);
    EXPECT_TRUE(wait_until([] { return app::running_consent_pollers() == 0; }));
    desktop.states.get<backend::Backend>().stop_backend();
}
