// Publication on the tailnet from the preferences window, in real GTK windows on the test
// command's virtual screen, on the stand-in home with the stand-in `tailscale` first on PATH:
// the page's reach switch publishes and withdraws, and discover lists this home and its peers.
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
#include "reach/republisher.h"
#include "reach/stand_in_tailscale.h"
#include "shell/shell_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view report_prefix = "https://report.invalid/";
std::string const self = "parvel-dev.tail0000.ts.net";

// What the page reported through open_external: "https://report.invalid/<name>?<json>"; a
// later report of the same name replaces the earlier one.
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
    std::optional<Json> take(std::string const& name)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_reports.find(name);
        if (it == m_reports.end())
            return std::nullopt;
        auto value = it->second;
        m_reports.erase(it);
        return value;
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

std::string report_script(std::string const& name, std::string const& promise)
{
    return "Promise.resolve().then(() => " + promise
        + ").then((value) => ({ ok: true, value }), (value) => ({ ok: false, value: String(value) })).then((answer) => "
          "window.__parvelBridge.invoke('open_external', { url: '"
        + std::string(report_prefix) + name + "?' + encodeURIComponent(JSON.stringify(answer)) }));";
}

// The reach switch as the page shows it, or null.
std::string const switch_state = "(() => { const s = document.getElementById('reach-switch'); "
                                 "return s ? { checked: s.checked, disabled: s.disabled } : null; })()";

}

TEST(PrefsWindow, ReachSwitchPublishesAndWithdrawsAndDiscoverFindsThePeers)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no display: run under xvfb-run";
    forget_own_parvel_variables();
    StandInTailscale tool;
    tool.on_path();
    tool.control({ { "status_json",
        { { "BackendState", "Running" }, { "CurrentTailnet", { { "MagicDNSSuffix", "tail0000.ts.net." } } },
            { "Self", { { "DNSName", self + "." } } },
            { "Peer", { { "n1", { { "DNSName", "parvel-studio.tail0000.ts.net." }, { "HostName", "parvel-studio" }, { "Online", true } } } } } } } });
    StandInHome home;
    home.write_control(Json::object());
    fs::create_directories(home.data_dir() / "home");
    fs::create_directories(home.config_dir());
    std::ofstream(home.config_dir() / "local-server.json") << R"({"installed": true, "run": true})";
    auto record = [&] { return backend::load_local_state(home.config_dir(), home.data_dir()); };

    Reports reports;
    auto context = config::build_app_context();
    platform::GtkPlatform gtk(platform::GtkPlatformOptions {
        .application_id = "com.lumaq.parvel.prefsreachtest",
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
    auto evaluate = [&](std::string script) { return on_main([&gtk, script] { return gtk.evaluate_script("prefs", script); }); };
    // Asks the page for `expression` (a value or a promise) until `accept` takes its answer.
    auto ask_until = [&](std::string const& name, std::string const& expression, std::function<bool(Json const&)> accept,
                         std::chrono::seconds limit) -> std::optional<Json> {
        std::optional<Json> accepted;
        wait_for(
            [&] {
                (void)evaluate(report_script(name, expression));
                if (!wait_for([&] { return (accepted = reports.take(name)).has_value(); }, std::chrono::seconds(10)))
                    return false;
                return accept(*accepted);
            },
            limit);
        return accepted && accept(*accepted) ? accepted : std::nullopt;
    };
    auto settled = [&] {
        std::unique_lock gate(states.get<app::ConnectionGate>().mutex, std::try_to_lock);
        return gate.owns_lock() && phase() == "running";
    };

    std::string failure;
    auto drive = [&] {
        auto fail = [&](std::string text) { failure = std::move(text); };
        if (!wait_for(settled, std::chrono::seconds(60)))
            return fail("the home did not start: " + phase());
        if (auto shown = on_main([&] { return app::show_shell_window(handle, "prefs"); });
            shown.is_error() || shown.value().is_error())
            return fail("the preferences window did not open");
        if (!ask_until("ready", "window.__parvelBridge ? 1 : 0", [](Json const& a) { return a["value"] == 1; }, std::chrono::seconds(60)))
            return fail("the preferences page never answered");

        // On, from the switch of the reach section.
        (void)evaluate("document.getElementById('nav-reach').click();");
        auto usable = [](bool checked) {
            return [checked](Json const& a) {
                return a["value"].is_object() && a["value"]["disabled"] == false && a["value"]["checked"] == checked;
            };
        };
        if (!ask_until("switch", switch_state, usable(false), std::chrono::seconds(30)))
            return fail("no usable reach switch");
        (void)evaluate("document.getElementById('reach-switch').click();");
        if (!wait_for([&] { return record().public_url.has_value(); }, std::chrono::seconds(60)))
            return fail("nothing was published");
        if (!ask_until("switch", switch_state, usable(true), std::chrono::seconds(60)))
            return fail("the switch does not show the publication");
        if (!wait_for(settled, std::chrono::seconds(60)))
            return fail("the home did not start again after publishing");
        auto status = ask_until("status", "window.__parvelBridge.invoke('local_server_status', {})",
            [](Json const& a) { return a["ok"] == true; }, std::chrono::seconds(30));
        if (!status || (*status)["value"]["publicUrl"] != "https://" + self || (*status)["value"]["tailnetDown"] != false)
            return fail("the status does not show the publication: " + (status ? status->dump() : "none"));
        auto web = tool.serve()["Web"];
        if (web[self + ":443"]["Handlers"]["/"]["Proxy"] != *record().url)
            return fail("not served to the home: " + web.dump());

        // Off, from the same switch.
        (void)evaluate("document.getElementById('reach-switch').click();");
        if (!wait_for([&] { return !record().public_url.has_value(); }, std::chrono::seconds(60)))
            return fail("the publication was not withdrawn");
        if (!ask_until("switch", switch_state, usable(false), std::chrono::seconds(60)))
            return fail("the switch still shows the publication");
        if (!tool.serve()["Web"].empty() || fs::exists(home.data_dir() / "public-url"))
            return fail("still served: " + tool.serve().dump());
        if (!wait_for(settled, std::chrono::seconds(60)))
            return fail("the home did not start again after withdrawing");

        auto found = ask_until("discover", "window.__parvelBridge.invoke('discover', {})", [](Json const& a) { return a["ok"] == true; },
            std::chrono::seconds(30));
        Json const expected = Json::array({ { { "server", *record().url }, { "where", "here" } },
            { { "server", "https://parvel.tail0000.ts.net" }, { "where", "tailnet" } },
            { { "server", "https://parvel-studio.tail0000.ts.net" }, { "where", "tailnet" } } });
        if (!found || (*found)["value"] != expected)
            return fail("discover: " + (found ? found->dump() : "none"));
    };
    auto drive_then_exit = [&] {
        drive();
        // A connect worker borrows the states and may start a poller: it ends first.
        wait_for([] { return app::running_connect_workers() == 0; }, std::chrono::seconds(30));
        states.get<app::LiveAddress>().set_live_address("", 0);
        wait_for([] { return app::running_consent_pollers() == 0 && reach::running_republishers() == 0; }, std::chrono::seconds(30));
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
    EXPECT_TRUE(tool.violations().empty());
    states.get<backend::Backend>().stop_backend();
}
