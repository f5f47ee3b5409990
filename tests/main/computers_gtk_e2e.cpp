// The application's own code on real GTK windows and web views under the development
// identifier, on the stand-in home and the real Secret Service: the local home is installed from
// the welcome page and pairs itself with this computer; the preferences window opens the
// computers window, whose page lists that pairing live, starts and stops a desktop share (the
// stand-in's connector runs the capture helper beside the program and receives its frames; the
// test picks the display in the helper's picker) and removes the pairing. The confirmation
// dialogs are real GTK dialogs, answered as the user would.
#include <gtest/gtest.h>

#include "backend/backend_state.h"
#include "capture/picker_layout.h"
#include "connector/computer_commands.h"
#include "connector/connector_manager.h"
#include "connector/registration.h"
#include "main/connect_flow.h"
#include "main/connector_wiring.h"
#include "main/consent_poller.h"
#include "main/later_work.h"
#include "main/live_address.h"
#include "main/live_settings.h"
#include "main/managed_states.h"
#include "main/shell_bridge.h"
#include "main/stand_in_home.h"
#include "main/startup.h"
#include "main/x11_windows.h"
#include "platform/app_url.h"
#include "platform/gtk/gtk_platform.h"
#include "shell/command_table.h"
#include "shell/dispatcher.h"
#include "shell/platform_bridge.h"
#include "shell/shell_commands.h"
#include "support/test_files.h"

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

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
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::string report_script(std::string const& tag, std::string const& expression)
{
    return "(() => { const b = window.__parvelBridge; Promise.resolve().then(() => " + expression
        + ").then((v) => b.invoke('test_report', { tag: " + Json(tag).dump() + ", ok: true, value: v === undefined ? null : v }),"
          " (e) => b.invoke('test_report', { tag: " + Json(tag).dump() + ", ok: false, value: String(e) })); })()";
}

// Presses the confirm button of the open dialog titled `title`, as the user would. Main thread.
bool confirm_dialog(std::string const& title)
{
    bool pressed = false;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        if (GTK_IS_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window)) && g_strcmp0(gtk_window_get_title(window), title.c_str()) == 0) {
            gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_ACCEPT);
            pressed = true;
            break;
        }
    }
    g_list_free(windows);
    return pressed;
}

// The capture helper's picker: a top-level window of its class, viewable.
std::optional<Window> picker_window(Display* display)
{
    std::optional<Window> found;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return found;
    for (unsigned i = 0; i < count && !found; ++i) {
        XClassHint hint {};
        if (!XGetClassHint(display, children[i], &hint))
            continue;
        bool const matches = hint.res_class && std::string_view(hint.res_class) == "parvel-desktop-capture";
        XFree(hint.res_name);
        XFree(hint.res_class);
        XWindowAttributes attributes {};
        if (matches && XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
            found = children[i];
    }
    if (children)
        XFree(children);
    return found;
}

// Clicks the first display in the capture helper's picker, as the user would.
bool pick_first_display()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    Window const root = DefaultRootWindow(display);
    std::optional<Window> window;
    bool const shown = test_x11::wait_until([&] { return (window = picker_window(display)).has_value(); }, 60s);
    if (shown) {
        int monitors = 0;
        if (auto* info = XRRGetMonitors(display, root, True, &monitors))
            XRRFreeMonitors(info);
        auto const layout = capture::picker_layout(static_cast<std::size_t>(std::max(monitors, 1)));
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(display, *window, root, 0, 0, &x, &y, &child);
        XTestFakeMotionEvent(display, -1, x + layout.choices.at(0).center_x(), y + layout.choices.at(0).center_y(), CurrentTime);
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
        XSync(display, False);
    }
    XCloseDisplay(display);
    return shown;
}

struct Desktop {
    Desktop()
        : context(config::build_app_context({ .identifier = "com.lumaq.parvel.dev" }))
    {
        home.write_control(Json::object());
        app::register_managed_states(states, context);
        auto settings = std::make_shared<app::LiveSettings>();
        settings->resources_dir = home.resources();
        settings->app_dirs = support::AppDirs { home.config_dir(), home.data_dir() };
        settings->downloads_dir = home.root() / "Downloads";
        states.manage("LiveSettings", std::move(settings));
        platform = std::make_unique<platform::GtkPlatform>(platform::GtkPlatformOptions {
            .application_id = "com.lumaq.parvel.computerstest",
            .single_instance = false,
            .website_data_dir = {},
            .app_resources = app::serve_app_page,
            .exit_on_sigterm = false,
            .url_opener = [](std::string const&) -> Result<void> { return {}; },
            .arguments = {},
        });
        handle.emplace(*platform, context, states);
        app::install_handlers(*handle);
        // The application's shell and computer commands, and one that carries the pages'
        // answers to the test.
        auto& services = app::shell_services(*handle);
        shell::CommandBodies bodies;
        shell::add_shell_commands(bodies, services);
        connector::add_computer_commands(bodies, app::computer_commands(*handle));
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

    // The first calls wait for the loop to start, which a slow, busy machine takes long to do;
    // the limit only catches a loop that never comes.
    template<typename Fn>
    auto on_main(Fn fn)
    {
        auto result = platform->post_to_main_and_wait(std::move(fn), 120s);
        EXPECT_FALSE(result.is_error());
        return result.is_error() ? decltype(result.release_value()) {} : result.release_value();
    }

    // Evaluates `expression` in the page of `label` and waits for its value: {ok, value}.
    std::optional<Json> eval(std::string const& label, std::string const& expression, std::chrono::milliseconds limit = 60s)
    {
        auto const tag = "t" + std::to_string(++m_calls);
        on_main([this, label, script = report_script(tag, expression)] {
            return platform->has_window(label) && !platform->evaluate_script(label, script).is_error();
        });
        return reports.wait(tag, limit);
    }

    Json call(std::string const& label, std::string const& command, Json args = Json::object())
    {
        auto report = eval(label, "window.__parvelBridge.invoke(" + Json(command).dump() + ", " + args.dump() + ")", 120s);
        EXPECT_TRUE(report) << command;
        return report.value_or(Json { { "ok", false }, { "value", "no answer" } });
    }

    bool page_ready(std::string const& label)
    {
        return wait_until([&] { return eval(label, "document.readyState === 'complete' && !!window.__parvelBridge", 500ms).has_value(); });
    }

    // The text of the element matched by `selector` in the computers page.
    std::string page_text(std::string const& selector)
    {
        auto report = eval("computers", "(document.querySelector(" + Json(selector).dump() + ") || {}).innerText || ''", 2s);
        return report && report->value("ok", false) && (*report)["value"].is_string() ? (*report)["value"].get<std::string>() : "";
    }

    void click(std::string const& key)
    {
        eval("computers", "(() => { const b = document.querySelector('[data-key=\"" + key + "\"]'); if (b) b.click(); return !!b; })()", 2s);
    }

    bool press_dialog(std::string const& title)
    {
        return wait_until([&] { return on_main([title] { return confirm_dialog(title); }); }, 30s);
    }

    std::vector<Json> connector_events(std::string const& kind)
    {
        std::vector<Json> found;
        for (auto& event : home.transcript()) {
            if (event.value("event", "") == kind && event.value("mode", "") == "computer-connector")
                found.push_back(std::move(event));
        }
        return found;
    }

    StandInHome home;
    config::AppContext context;
    app::StateRegistry states;
    std::unique_ptr<platform::GtkPlatform> platform;
    std::optional<app::AppHandle> handle;
    std::unique_ptr<shell::Dispatcher> dispatcher;
    Reports reports;

private:
    int m_calls = 0;
};

}

TEST(ComputersDesktop, PreferencesOpenTheComputersWindowThatSharesTheDesktopAndRemovesThePairing)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no display: run under xvfb-run";
    std::signal(SIGPIPE, SIG_IGN);
    forget_own_parvel_variables();
    // The capture helper lies beside the program, as the package places it.
    ASSERT_TRUE(fs::is_regular_file(fs::read_symlink("/proc/self/exe").parent_path() / "parvel-desktop-capture"));
    Desktop desktop;

    std::thread driver([&] {
        ASSERT_TRUE(desktop.page_ready("welcome"));
        auto installed = desktop.call("welcome", "local_server_install", { { "choice", { { "name", "测试者" }, { "email", nullptr }, { "reach", false } } } });
        ASSERT_EQ(installed["ok"], true) << installed;

        // The connect flow's start-up pass pairs this computer with the new local home.
        auto const dir = desktop.home.config_dir() / "computer-connections";
        ASSERT_TRUE(wait_until([&] {
            auto text = fs::exists(dir / "registrations.json") ? read_file(dir / "registrations.json") : std::string();
            auto parsed = connector::parse_configuration(text);
            return !parsed.is_error() && parsed.value().registrations.size() == 1;
        })) << [&] {
            auto status = desktop.states.get<connector::ConnectorManager>().state().with([](connector::ConnectorState& s) { return s.auto_pairing; });
            return status.is_error() || !status.value() ? std::string("no automatic-pairing status") : status.value()->state + ": " + status.value()->message;
        }();
        auto const registration = connector::parse_configuration(read_file(dir / "registrations.json")).value().registrations.at(0);
        EXPECT_EQ(registration.name, "这台电脑");

        EXPECT_EQ(desktop.call("welcome", "show_window", { { "name", "prefs" } })["ok"], true);
        ASSERT_TRUE(desktop.page_ready("prefs"));
        auto opened = desktop.call("prefs", "computers_open");
        EXPECT_EQ(opened["ok"], true) << opened;
        EXPECT_TRUE(opened["value"].is_null());
        ASSERT_TRUE(desktop.on_main([&] { return desktop.platform->has_window("computers"); }));
        EXPECT_EQ(desktop.on_main([&] {
            auto url = desktop.platform->window_url("computers");
            return url.is_error() ? std::string() : url.release_value();
        }),
            platform::app_page_url("computers.html"));
        ASSERT_TRUE(desktop.page_ready("computers"));

        // The page lists the pairing and follows its state as the page polls.
        auto const id = registration.home_instance_id;
        EXPECT_TRUE(wait_until([&] {
            auto text = desktop.page_text("#computer-list");
            return text.find("这台电脑") != std::string::npos && text.find("已连接") != std::string::npos;
        })) << desktop.page_text("#computer-list");
        EXPECT_NE(desktop.page_text("#auto-pairing").find("已通过本机启动通道登记这台电脑"), std::string::npos);

        // A read-only desktop share: the dialog, the helper's picker, frames at the stand-in.
        desktop.click(id + "/desktop");
        ASSERT_TRUE(desktop.press_dialog("只读分享显示器"));
        ASSERT_TRUE(wait_until([&] { return !desktop.connector_events("capture_started").empty(); }));
        auto const started = desktop.connector_events("capture_started").at(0);
        EXPECT_EQ(started["option"], "--share");
        ASSERT_TRUE(pick_first_display()) << [&] {
            std::string seen;
            for (auto const& event : desktop.home.transcript()) {
                if (event.value("mode", "") == "computer-connector" && event.value("event", "") != "stdin")
                    seen += event.dump() + "\n";
            }
            return seen;
        }();
        EXPECT_TRUE(wait_until([&] { return desktop.connector_events("capture_frame").size() >= 2; }));
        for (auto const& frame : desktop.connector_events("capture_frame")) {
            EXPECT_EQ(frame["png"], true);
            EXPECT_GT(frame["bytes"].get<int>(), 0);
        }
        EXPECT_TRUE(wait_until([&] {
            auto listed = desktop.call("computers", "computers_get");
            return listed["value"]["computers"][0]["desktopShare"] == "sharing";
        }));
        EXPECT_TRUE(wait_until([&] { return desktop.page_text("#computer-list").find("停止") != std::string::npos; }));

        // Stopping asks nothing; the helper ends with its input.
        desktop.click(id + "/desktop");
        EXPECT_TRUE(wait_until([&] { return !desktop.connector_events("capture_exit").empty(); }));
        EXPECT_EQ(desktop.connector_events("capture_exit").at(0)["code"], 0);
        EXPECT_TRUE(wait_until([&] {
            auto listed = desktop.call("computers", "computers_get");
            return listed["value"]["computers"][0]["desktopShare"] == "idle";
        }));

        // Removal, after the user's consent.
        desktop.click(id + "/remove");
        ASSERT_TRUE(desktop.press_dialog("移除这台电脑的连接"));
        EXPECT_TRUE(wait_until([&] { return desktop.call("computers", "computers_get")["value"]["computers"].empty(); }));
        auto const after = connector::parse_configuration(read_file(dir / "registrations.json")).value();
        EXPECT_TRUE(after.registrations.empty());
        EXPECT_EQ(after.auto_pair_blocked.at(id), "removed");
        EXPECT_TRUE(wait_until([&] { return desktop.page_text("#computer-list").find("尚未向任何家登记这台电脑") != std::string::npos; }))
            << desktop.page_text("#computer-list");
        for (auto const& violation : desktop.home.violations())
            ADD_FAILURE() << violation;
    });
    std::thread ender([&] {
        driver.join();
        // A connect worker borrows the states, may need the loop and may start a poller: it
        // ends while the loop still runs.
        EXPECT_TRUE(wait_until([] { return app::running_connect_workers() == 0; }));
        desktop.platform->exit(0);
    });
    EXPECT_EQ(desktop.platform->run(), 0);
    ender.join();
    app::stop_all_connectors(*desktop.handle);
    desktop.states.get<app::LiveAddress>().set_live_address("", 0);
    EXPECT_TRUE(wait_until([] { return app::running_consent_pollers() == 0; }));
    desktop.states.get<backend::Backend>().stop_backend();
}
