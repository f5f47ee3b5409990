// The application itself, assembled as its program does on the real GTK platform, with the
// stand-in runtime as its packaged home and fresh folders: its welcome and preferences windows
// are driven through their pages (script evaluation and clicks), and screenshots are kept.
#include "backend/backend_state.h"
#include "main/app_handle.h"
#include "main/live_settings.h"
#include "main/local_home_wiring.h"
#include "main/managed_states.h"
#include "main/stand_in_home.h"
#include "main/startup.h"
#include "platform/gtk/gtk_platform.h"
#include "shell_client/page_driver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <thread>

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "main/x11_windows.h"

using namespace shell_client_test;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

std::filesystem::path artifacts()
{
    return fs::path(PARVEL_ARTIFACT_DIR) / "app";
}

// The welcome and live windows share their title; the width tells the welcome window apart.
constexpr int welcome_width = 980;

// The program's own assembly (see main.cpp), with its places in a fresh install root. The
// platform and the states are never destroyed, as in the program: detached workers may reach
// them up to the end of the process.
struct App {
    App()
        : context(config::build_app_context({ .identifier = "com.lumaq.parvel.shellclient", .assets = {} }))
    {
        install.write_control(Json::object());
        platform = new platform::GtkPlatform(platform::GtkPlatformOptions {
            .application_id = "com.lumaq.parvel.shellclient",
            .single_instance = false,
            .website_data_dir = install.root() / "website-data",
            .app_resources = app::serve_app_page,
            .exit_on_sigterm = false,
            .url_opener = [](std::string const&) -> Result<void> { return {}; },
            .arguments = {},
        });
        states = new app::StateRegistry;
        app::register_managed_states(*states, context);
        auto settings = std::make_shared<app::LiveSettings>();
        settings->resources_dir = install.resources();
        settings->app_dirs = support::AppDirs { install.config_dir(), install.data_dir() };
        settings->downloads_dir = install.root() / "Downloads";
        states->manage("LiveSettings", std::move(settings));
        handle = std::make_unique<app::AppHandle>(*platform, context, *states);
        app::register_local_home_services(*handle);
        app::register_command_states(*handle);
        app::install_handlers(*handle);
        driver = std::make_unique<PageDriver>(*platform, artifacts());
    }

    // Runs the application's loop while `drive` runs on a thread of its own; the loop ends
    // when it returns.
    void run(std::function<void()> drive)
    {
        std::jthread driving([&] {
            drive();
            states->get<backend::Backend>().stop_home();
            platform->exit(0);
        });
        EXPECT_EQ(platform->run(), 0);
        // The next test of a whole run finds its windows by title on the same screen: this one's
        // go, and the X server hears it when that test's loop runs.
        for (auto const& label : platform->window_labels())
            (void)platform->destroy_window(label);
    }

    // Waits until the window `label` shows the client, ready.
    bool client_ready(std::string const& label, std::chrono::seconds limit = 60s)
    {
        if (driver->wait_until(label, "document.body && document.body.dataset.ready === 'true'", limit))
            return true;
        auto shown = driver->eval(
            label, "return document.location.href + '\\n' + document.body.innerText;", std::chrono::seconds(5));
        ADD_FAILURE() << "the " << label << " window is not ready; it shows: " << (shown ? shown->dump() : "nothing");
        return false;
    }

    // Waits until the welcome window shows the client, and has it speak Simplified Chinese.
    bool welcome_ready_in_chinese()
    {
        if (!client_ready("welcome"))
            return false;
        EXPECT_EQ(driver->value("welcome",
                      "localStorage.setItem('quellin.desktop.locale', JSON.stringify('zh-Hans')); return true;"),
            true);
        return true;
    }

    // Waits until the live window shows a page of this computer's home.
    bool live_shows_home()
    {
        return driver->wait_until(
            "live", "location.pathname.startsWith('/org/') && document.querySelector('h1') !== null", 60s);
    }

    StandInHome install;
    config::AppContext context;
    platform::GtkPlatform* platform = nullptr;
    app::StateRegistry* states = nullptr;
    std::unique_ptr<app::AppHandle> handle;
    std::unique_ptr<PageDriver> driver;
};

bool has_display()
{
    return std::getenv("DISPLAY") != nullptr;
}

}

TEST(ShellClientApp, FirstStartShowsTheWelcomeWindowAndSharesTheLanguage)
{
    if (!has_display())
        GTEST_SKIP() << "no display: run under xvfb-run";
    App app;
    app.run([&] {
        auto& page = *app.driver;
        ASSERT_TRUE(app.client_ready("welcome")) << "the welcome window did not show the client";
        EXPECT_EQ(page.value("welcome",
                      "return document.querySelector('#choose-setup') !== null && "
                      "document.querySelector('#choose-add') !== null;"),
            true)
            << "a first start offers to set up this computer's home or to add one";
        EXPECT_EQ(page.value("welcome",
                      "return [...document.querySelectorAll('.choice-icon')].map((icon) => "
                      "icon.querySelectorAll('svg path').length > 1 && "
                      "icon.querySelector('svg').getBoundingClientRect().width > 0);"),
            Json::array({ true, true }))
            << "the choices show drawn icons";
        EXPECT_EQ(page.value("welcome",
                      "localStorage.setItem('quellin.desktop.locale', JSON.stringify('zh-Hans')); return true;"),
            true);
        ASSERT_TRUE(page.wait_until("welcome", "document.documentElement.lang === 'zh-Hans'", 10s));
        page.screenshot("Parvel", "first-start-welcome-zh-Hans");

        // The preferences window, opened from the welcome window.
        ASSERT_TRUE(page.click("welcome", "#open-prefs"));
        ASSERT_TRUE(app.client_ready("prefs")) << "the preferences window did not show the client";
        EXPECT_TRUE(page.wait_until("prefs", "document.querySelector('#section-home') !== null", 10s));
        page.screenshot("偏好设置", "first-start-prefs-zh-Hans");

        ASSERT_TRUE(page.click("prefs", "#nav-general"));
        // Only settings that do something on this system are offered: the language alone
        // (notifications, automatic updates, a notch companion and a menu bar icon act on nothing here).
        ASSERT_TRUE(page.wait_until("prefs", "document.querySelector('#setting-locale') !== null", 10s));
        EXPECT_EQ(page.value("prefs",
                      "return [...document.querySelectorAll('.view :is(input, select, textarea)')].map((field) => "
                      "field.id);"),
            Json::array({ "setting-locale" }));
        page.fresh_screenshot("prefs", "偏好设置", "prefs-general-zh-Hans");

        // A language chosen in one window switches the other at once.
        EXPECT_EQ(
            page.value("prefs",
                "const select = document.querySelector('#setting-locale');"
                "select.value = 'en'; select.dispatchEvent(new Event('change', { bubbles: true })); return true;"),
            true);
        EXPECT_TRUE(page.wait_until("prefs", "document.documentElement.lang === 'en'", 10s));
        EXPECT_TRUE(page.wait_until("welcome",
            "document.documentElement.lang === 'en' && document.body.innerText.includes('Welcome to Parvel')", 10s))
            << "the welcome window kept its language";
        page.screenshot("Parvel", "first-start-welcome-en");
        // The windows are named in the page's language too.
        page.screenshot("Preferences", "first-start-prefs-en");

        // Each form puts the cursor in its first field, and says which fields may stay empty.
        ASSERT_TRUE(page.click("welcome", "#choose-add"));
        EXPECT_TRUE(page.wait_until("welcome", "document.activeElement?.id === 'add-address'", 10s));
        ASSERT_TRUE(page.click("welcome", "#back"));
        ASSERT_TRUE(page.click("welcome", "#choose-setup"));
        EXPECT_TRUE(page.wait_until("welcome", "document.activeElement?.id === 'setup-name'", 10s));
        EXPECT_EQ(page.value("welcome", "return document.querySelector('label[for=setup-name]').textContent;"),
            "Your name (optional)");
        page.screenshot("Parvel", "setup-form-en");
    });
}

TEST(ShellClientApp, ClientRulesHoldInTheWelcomeWindow)
{
    if (!has_display())
        GTEST_SKIP() << "no display: run under xvfb-run";
    App app;
    // A home beside the application's folders, for the check against a real reply across origins.
    StandInHome elsewhere;
    auto home = elsewhere.start(test_owner_key());
    ASSERT_FALSE(home.is_error()) << home.error().detail;
    auto const origin = "http://127.0.0.1:" + std::to_string(home.value().port);

    std::string const token(24, 't');
    std::string const claim = "claim_" + std::string(20, 'c');
    Json links = Json::array({
        { "a token", "parvel://connect?server=https%3A%2F%2Fhome.example.ts.net#token=" + token,
            { { "server", "https://home.example.ts.net" }, { "token", token }, { "claim", nullptr } } },
        { "scheme in capitals, three slashes, loopback http", "PARVEL:///connect/?server=http%3A%2F%2F127.0.0.1%3A8123",
            { { "server", "http://127.0.0.1:8123" }, { "token", nullptr }, { "claim", nullptr } } },
        { "both secrets, ::1",
            "parvel://connect?server=http%3A%2F%2F%5B%3A%3A1%5D%3A9#token=" + token + "&claim=" + claim,
            { { "server", "http://[::1]:9" }, { "token", token }, { "claim", claim } } },
        { "http off this computer", "parvel://connect?server=http%3A%2F%2Fhome.example.com", nullptr },
        { "user name in the server", "parvel://connect?server=https%3A%2F%2Fme%40home.example.com", nullptr },
        { "token in the query", "parvel://connect?server=https%3A%2F%2Fh.example.com&token=" + token, nullptr },
        { "claim in the query", "parvel://connect?server=https%3A%2F%2Fh.example.com&claim=" + claim, nullptr },
        { "no server", "parvel://connect#token=" + token, nullptr },
        { "token too short", "parvel://connect?server=https%3A%2F%2Fh.example.com#token=short", nullptr },
        { "token with a dot", "parvel://connect?server=https%3A%2F%2Fh.example.com#token=" + std::string(20, 'x') + ".",
            nullptr },
        { "one slash", "parvel:/connect?server=https%3A%2F%2Fh.example.com", nullptr },
        { "another word", "parvel://open?server=https%3A%2F%2Fh.example.com", nullptr },
        { "other scheme", "https://connect?server=https%3A%2F%2Fh.example.com", nullptr },
        { "over 2048 characters", "parvel://connect?server=https%3A%2F%2Fh.example.com&x=" + std::string(2048, 'x'),
            nullptr },
    });
    // Home check outcomes for replies played by a stand-in fetch: status, body, or a failure text.
    Json replies = Json::array({
        { "a home", { { "status", 200 }, { "body", { { "name", "Parvel" }, { "api", 1 } } } }, "ok" },
        { "the upstream name",
            { { "status", 200 }, { "body", { { "name", "Quellin" }, { "api", 3 }, { "minApi", 2 } } } }, "ok" },
        { "server error", { { "status", 503 }, { "body", { { "name", "Parvel" }, { "api", 1 } } } }, "unreachable" },
        { "network failure", { { "fail", "Could not connect to 127.0.0.1" } }, "unreachable" },
        { "certificate", { { "fail", "The certificate for this server is invalid" } }, "certificate" },
        { "TLS", { { "fail", "TLS handshake failed" } }, "certificate" },
        { "trust anchor", { { "fail", "unable to get local issuer: no trust anchor" } }, "certificate" },
        { "not found", { { "status", 404 }, { "body", { { "name", "Parvel" }, { "api", 1 } } } }, "not-home" },
        { "another product", { { "status", 200 }, { "body", { { "name", "Other" }, { "api", 1 } } } }, "not-home" },
        { "api as text", { { "status", 200 }, { "body", { { "name", "Parvel" }, { "api", "1" } } } }, "not-home" },
        { "not JSON", { { "status", 200 }, { "text", "<html>hello</html>" } }, "not-home" },
        { "too old", { { "status", 200 }, { "body", { { "name", "Parvel" }, { "api", 0 } } } }, "too-old" },
        { "needs a newer app",
            { { "status", 200 }, { "body", { { "name", "Parvel" }, { "api", 12 }, { "minApi", 11 } } } }, "too-new" },
        { "minApi 10 is fine",
            { { "status", 200 }, { "body", { { "name", "Parvel" }, { "api", 12 }, { "minApi", 10 } } } }, "ok" },
        { "no answer within the limit", { { "hang", true } }, "unreachable" },
    });
    Json const defaults = { { "bundled", false }, { "installed", "none" }, { "run", false }, { "owner", false },
        { "phase", "off" }, { "url", nullptr }, { "publicUrl", nullptr }, { "reach", false }, { "usage", true },
        { "version", nullptr }, { "dir", nullptr }, { "systemName", nullptr }, { "serving", false },
        { "claim", nullptr }, { "backTo", nullptr }, { "held", false }, { "heldUntil", nullptr },
        { "tailnetDown", false },
        { "backups",
            { { "nightly", true }, { "copyTo", nullptr }, { "files", Json::array() }, { "problem", nullptr } } },
        { "awake", false }, { "eraseTo", nullptr }, { "erased", nullptr }, { "failure", nullptr },
        { "localOrigin", nullptr } };

    app.run([&] {
        auto& page = *app.driver;
        ASSERT_TRUE(app.client_ready("welcome"));
        std::string const rules = "const rules = await import('/shell/assets/rules.js');\n";

        auto parsed = page.value(
            "welcome", rules + "return " + links.dump() + ".map(([name, text]) => rules.parseConnectLink(text));");
        ASSERT_TRUE(parsed.is_array());
        for (size_t i = 0; i < links.size(); ++i) {
            SCOPED_TRACE(links[i][0].get<std::string>());
            EXPECT_EQ(parsed[i], links[i][2]);
        }

        auto outcomes = page.value("welcome",
            rules + R"JS(
const replies = )JS"
                + replies.dump() + R"JS(;
return Promise.all(replies.map(([name, reply]) => rules.checkHome("https://h.example.com", {
  limitMs: 300,
  fetcher: (url, options) => {
    if (reply.fail) return Promise.reject(new TypeError(reply.fail));
    if (reply.hang) return new Promise(() => {});
    const text = reply.text ?? JSON.stringify(reply.body);
    return Promise.resolve(new Response(text, { status: reply.status }));
  },
}).then((result) => result.outcome)));)JS");
        ASSERT_TRUE(outcomes.is_array());
        for (size_t i = 0; i < replies.size(); ++i) {
            SCOPED_TRACE(replies[i][0].get<std::string>());
            EXPECT_EQ(outcomes[i], replies[i][2]);
        }

        // The reply's `url` names where the home really is: the check moves there, once.
        auto moved = page.value("welcome", rules + R"JS(
const asked = [];
const at = (url) => ({ "https://a.example.com": "https://b.example.com", "https://b.example.com": "https://c.example.com" })[new URL(url).origin];
const result = await rules.checkHome("https://a.example.com", { fetcher: (url) => {
  asked.push(url);
  return Promise.resolve(new Response(JSON.stringify({ name: "Parvel", api: 1, url: at(url) }), { status: 200 }));
} });
const ignored = await rules.checkHome("https://a.example.com", { fetcher: () =>
  Promise.resolve(new Response(JSON.stringify({ name: "Parvel", api: 1, url: "http://elsewhere.example.com" }), { status: 200 })) });
return { asked, origin: result.origin, outcome: result.outcome, ignored: ignored.origin };)JS");
        EXPECT_EQ(moved["asked"],
            Json::array({ "https://a.example.com/api/instance", "https://b.example.com/api/instance" }));
        EXPECT_EQ(moved["origin"], "https://b.example.com");
        EXPECT_EQ(moved["outcome"], "ok");
        EXPECT_EQ(moved["ignored"], "https://a.example.com") << "an http address off this computer is no home address";

        // The real home answers across origins: the page's own scheme may read its reply.
        auto real = page.value("welcome", rules + "return rules.checkHome(" + Json(origin).dump() + ");");
        EXPECT_EQ(real["outcome"], "ok") << real.dump();
        EXPECT_EQ(real["origin"], origin);

        // The status object: defaults before any reply, and only well-typed keys of a reply.
        auto status = page.value("welcome", rules + R"JS(
return {
  none: rules.mergeStatus(null),
  empty: rules.mergeStatus({}),
  partial: rules.mergeStatus({ phase: "running", url: "http://127.0.0.1:5", held: "yes", heldUntil: 7, failure: 3,
    backups: { nightly: false, files: [{ path: "/b/parvel-1.tar.gz", at: 1000 }, { path: 5 }] } }),
};)JS");
        EXPECT_EQ(status["none"], defaults);
        EXPECT_EQ(status["empty"], defaults);
        Json partial = defaults;
        partial["phase"] = "running";
        partial["url"] = "http://127.0.0.1:5";
        partial["heldUntil"] = 7;
        partial["backups"]["nightly"] = false;
        partial["backups"]["files"] = Json::array({ { { "path", "/b/parvel-1.tar.gz" }, { "at", 1000 } } });
        EXPECT_EQ(status["partial"], partial);

        // Every reason a publication can fail with has a sentence of its own; without a tailnet,
        // whether Tailscale is missing or signed out decides what to do.
        auto reach_texts = page.value("welcome", R"JS(
const { reachProblemText } = await import('/shell/assets/welcome.js');
const cases = [["notConnected", null], ["notConnected", { state: "missing" }], ["notConnected", { state: "off", app: true }],
  ["serve", null], ["https", null], ["operator", null], ["stopped", null], ["start", null], ["back", null]];
return { texts: cases.map(([reason, tailscale]) => reachProblemText({ reason, app: false }, tailscale)),
  other: reachProblemText({ reason: "something new" }, null) };)JS");
        ASSERT_TRUE(reach_texts["texts"].is_array());
        std::set<std::string> distinct;
        for (auto const& text : reach_texts["texts"]) {
            EXPECT_NE(text, reach_texts["other"]) << "a reason without a sentence of its own";
            distinct.insert(text.get<std::string>());
        }
        EXPECT_EQ(distinct.size(), reach_texts["texts"].size()) << reach_texts.dump();

        // Both languages carry the same texts.
        auto keys = page.value("welcome", R"JS(
const zh = (await import('/shell/assets/locale-zh-Hans.js')).default;
const en = (await import('/shell/assets/locale-en.js')).default;
return { onlyZh: Object.keys(zh).filter((k) => !(k in en)), onlyEn: Object.keys(en).filter((k) => !(k in zh)) };)JS");
        EXPECT_EQ(keys["onlyZh"], Json::array());
        EXPECT_EQ(keys["onlyEn"], Json::array());
    });
}

// Needs the local server commands (install, start, stop, backup) of the application; skipped
// while the application answers that it has no set-up yet.
TEST(ShellClientApp, SetsUpThisComputersHomeAndRunsItFromThePreferences)
{
    if (!has_display())
        GTEST_SKIP() << "no display: run under xvfb-run";
    App app;
    auto logged_in = [&] {
        bool handed_over = false;
        for (auto const& request : app.install.events("request")) {
            std::string target = request.value("target", "");
            if (target.starts_with("/api/auth/handover/"))
                handed_over = true;
            if (handed_over && target.starts_with("/org/") && target.ends_with("/home")) {
                for (auto const& header : request["headers"]) {
                    auto name = header[0].get<std::string>();
                    if (name == "Cookie" || name == "cookie")
                        return true;
                }
            }
        }
        return false;
    };
    auto server_starts = [&] {
        size_t count = 0;
        for (auto const& start : app.install.events("start"))
            count += start.value("mode", "") == "server";
        return count;
    };

    app.run([&] {
        auto& page = *app.driver;
        ASSERT_TRUE(app.welcome_ready_in_chinese());

        // Set up with a name: the steps walk from the database to the computer.
        ASSERT_TRUE(page.click("welcome", "#choose-setup"));
        ASSERT_TRUE(page.type("welcome", "#setup-name", "林小满"));
        ASSERT_TRUE(page.click("welcome", "#setup-start"));
        EXPECT_TRUE(page.wait_until(
            "welcome", "document.querySelector('.step.active, .step.done, #setup-failure') !== null", 30s));
        page.screenshot("Parvel", "setup-steps", welcome_width);
        ASSERT_TRUE(
            page.wait_until("welcome", "document.querySelector('#setup-finish, #setup-failure') !== null", 120s));
        auto failure = page.value("welcome", "return document.querySelector('#setup-failure')?.textContent ?? null;");
        ASSERT_TRUE(failure.is_null()) << failure;
        auto steps = page.value(
            "welcome", "return [...document.querySelectorAll('.step')].map((s) => [s.dataset.step, s.dataset.state]);");
        ASSERT_EQ(
            steps, Json::parse(R"([["database","done"],["start","done"],["account","done"],["computer","done"]])"))
            << page.value("welcome", "return document.body.innerText;");
        page.screenshot("Parvel", "setup-done", welcome_width);

        // The live window shows the stand-in home, logged in through the hand-over.
        EXPECT_TRUE(test_x11::wait_until(logged_in, 60s)) << "the live window did not log in";
        EXPECT_TRUE(page.wait_until("live",
            "location.pathname.startsWith('/org/') && location.pathname.endsWith('/home') && "
            "document.querySelector('h1') !== null",
            30s))
            << "the live window does not show the home's page";
        auto marker = app.install.data_dir() / "home";
        EXPECT_TRUE(fs::exists(marker));

        // The preferences window shows the home running.
        ASSERT_TRUE(page.click("welcome", "#open-prefs"));
        ASSERT_TRUE(app.client_ready("prefs"));
        auto phase = [&](std::string const& wanted) {
            return page.wait_until("prefs",
                "document.querySelector('#section-home .chip.phase')?.dataset.phase === '" + wanted + "'", 60s);
        };
        EXPECT_TRUE(phase("running"));
        EXPECT_TRUE(page.wait_until(
            "prefs", "document.querySelector('#section-home').innerText.includes('http://127.0.0.1:')", 10s));
        page.screenshot("偏好设置", "prefs-running");

        // Stop, then start again: the page follows the status, and so does the welcome window's
        // end of the set-up, which no longer says the home is ready while it is stopped.
        auto welcome_says = [&](std::string const& title_part, std::string const& lead) {
            return page.wait_until("welcome",
                "document.querySelector('.view-head h1')?.textContent.includes(" + Json(title_part).dump()
                    + ") && document.querySelector('#setup-lead')?.textContent === " + Json(lead).dump(),
                10s);
        };
        EXPECT_TRUE(welcome_says("你的家已经就绪", "家正在这台电脑上运行，已经在新窗口中打开。"));
        ASSERT_TRUE(page.click("prefs", "#local-stop"));
        EXPECT_TRUE(phase("stopped"));
        EXPECT_TRUE(page.wait_until("prefs", "document.querySelector('#local-start') !== null", 10s));
        page.screenshot("偏好设置", "prefs-stopped");
        EXPECT_TRUE(welcome_says("你的家已经设置好", "家现在已停止，可以在偏好设置里再次启动它。"))
            << page.value("welcome", "return document.body.innerText;");
        page.fresh_screenshot("welcome", "Parvel", "setup-done-then-stopped", welcome_width);
        auto starts_before = server_starts();
        ASSERT_TRUE(page.click("prefs", "#local-start"));
        EXPECT_TRUE(phase("running"));
        EXPECT_GT(server_starts(), starts_before);
        page.screenshot("偏好设置", "prefs-started");
        EXPECT_TRUE(welcome_says("你的家已经就绪", "家正在这台电脑上运行，已经在新窗口中打开。"));

        // A backup appears in the list, with its date.
        ASSERT_TRUE(page.click("prefs", "#nav-backups"));
        EXPECT_TRUE(page.wait_until("prefs", "document.querySelector('#backup-empty') !== null", 10s));
        ASSERT_TRUE(page.wait_until(
            "prefs", "document.querySelector('#backup-now') && !document.querySelector('#backup-now').disabled", 30s));
        ASSERT_TRUE(page.click("prefs", "#backup-now"));
        EXPECT_TRUE(page.wait_until("prefs", "document.querySelectorAll('#backup-list li').length === 1", 60s));
        auto listed = page.value("prefs", "return document.querySelector('#backup-list li')?.dataset.path ?? null;");
        ASSERT_TRUE(listed.is_string());
        EXPECT_TRUE(fs::exists(listed.get<std::string>()));
        EXPECT_TRUE(fs::path(listed.get<std::string>()).filename().string().starts_with("parvel-"));
        page.screenshot("偏好设置", "prefs-backup");
    });
}

// Sets up this computer's home through the welcome window, as a person would; false when it
// could not.
bool set_up_home(App& app)
{
    auto& page = *app.driver;
    if (!page.click("welcome", "#choose-setup") || !page.type("welcome", "#setup-name", "林小满")
        || !page.click("welcome", "#setup-start"))
        return false;
    if (!page.wait_until("welcome", "document.querySelector('#setup-finish, #setup-failure') !== null", 120s))
        return false;
    auto failure = page.value("welcome", "return document.querySelector('#setup-failure')?.textContent ?? null;");
    return failure.is_null();
}

// The opening of the tests of a running home: the client in Simplified Chinese, and this
// computer's home set up through the welcome window.
bool set_up_home_in_chinese(App& app)
{
    return app.welcome_ready_in_chinese() && set_up_home(app);
}

// What a person sees of this computer's home when it stops or fails, in every window: the
// preferences and the welcome window say why and offer the diagnostics; the live window shows
// the application's starting page with the state instead of a page of a home that is gone, and
// shows the home again once it runs.
TEST(ShellClientApp, AStoppedOrFailingHomeSaysWhyAndWhatToDoNext)
{
    if (!has_display())
        GTEST_SKIP() << "no display: run under xvfb-run";
    App app;
    std::string const starting_page = "parvel-app://localhost/starting.html";
    auto live_shows_starting = [&](std::string const& phase, std::string const& text) {
        return app.driver->wait_until("live",
            "location.href === " + Json(starting_page).dump()
                + " && document.body.dataset.phase === " + Json(phase).dump()
                + " && document.querySelector('main').innerText.includes(" + Json(text).dump() + ")",
            60s);
    };

    app.run([&] {
        auto& page = *app.driver;
        ASSERT_TRUE(set_up_home_in_chinese(app)) << page.value("welcome", "return document.body.innerText;");
        ASSERT_TRUE(app.live_shows_home());

        // The welcome window shows this computer's home once: its card, not also a saved row.
        ASSERT_TRUE(page.click("welcome", "#setup-finish"));
        ASSERT_TRUE(page.wait_until("welcome", "document.querySelector('#local-home') !== null", 10s));
        auto listed = page.value("welcome", R"JS(
const local = (await import('/shell/assets/store.js')).state.status.localOrigin;
return { local, rows: [...document.querySelectorAll('[data-server]')].map((row) => row.dataset.server) };)JS");
        EXPECT_TRUE(listed["local"].is_string());
        EXPECT_EQ(listed["rows"], Json::array()) << "the local home is listed again by its address";
        page.fresh_screenshot("welcome", "Parvel", "local-home-once-zh-Hans", welcome_width);

        // Before the first status, the preferences offer nothing for a home they do not know yet.
        ASSERT_TRUE(page.click("welcome", "#open-prefs"));
        ASSERT_TRUE(app.client_ready("prefs"));
        auto unknown = page.value("prefs", R"JS(
const store = await import('/shell/assets/store.js');
store.update((s) => { s.statusLoaded = false; });
await new Promise((resolve) => requestAnimationFrame(resolve));
const shown = { loading: document.querySelector('#status-loading') !== null,
  actions: [...document.querySelectorAll('#section-home button')].map((b) => b.id).filter(Boolean) };
store.update((s) => { s.statusLoaded = true; });
return shown;)JS");
        EXPECT_EQ(unknown["loading"], true);
        EXPECT_EQ(unknown["actions"], Json::array()) << "actions offered before the status is known";

        // Stopped: the live window shows the starting page with the hold, never a dead home.
        auto phase = [&](std::string const& wanted) {
            return page.wait_until("prefs",
                "document.querySelector('#section-home .chip.phase')?.dataset.phase === '" + wanted + "'", 60s);
        };
        ASSERT_TRUE(phase("running"));
        ASSERT_TRUE(page.click("prefs", "#local-stop"));
        ASSERT_TRUE(phase("stopped"));
        EXPECT_TRUE(live_shows_starting("stopped", "家已暂停，直到你再次启动。"))
            << page.value("live", "return location.href + ' ' + document.body.innerText;");
        page.fresh_screenshot("live", "Parvel", "live-stopped-zh-Hans", 1440);

        // Failing: the reason and the way to the diagnostics in all three windows.
        app.install.write_control(Json { { "server", { { "exit_code", 3 } } } });
        ASSERT_TRUE(page.click("prefs", "#local-start"));
        ASSERT_TRUE(phase("failing"));
        std::string const reason = "后端已退出";
        EXPECT_TRUE(page.wait_until("prefs",
            "document.querySelector('#local-failure')?.innerText.includes(" + Json(reason).dump()
                + ") && document.querySelector('#failure-copy') !== null",
            10s))
            << page.value("prefs", "return document.body.innerText;");
        EXPECT_TRUE(page.wait_until("welcome",
            "document.querySelector('#local-home #local-failure')?.innerText.includes(" + Json(reason).dump() + ")",
            10s))
            << page.value("welcome", "return document.body.innerText;");
        EXPECT_TRUE(live_shows_starting("failing", reason));
        page.fresh_screenshot("prefs", "偏好设置", "prefs-failing-zh-Hans");
        page.fresh_screenshot("welcome", "Parvel", "welcome-failing-zh-Hans", welcome_width);
        page.fresh_screenshot("live", "Parvel", "live-failing-zh-Hans", 1440);

        // The diagnostics reach the clipboard with the first real click, which the page must
        // answer with a write inside the click itself.
        ASSERT_TRUE(page.click("prefs", "#nav-support"));
        ASSERT_TRUE(
            page.wait_until("prefs", "document.querySelector('#copy-diagnostics')?.dataset.ready === 'true'", 20s));
        // Another test's window on the shared screen may take a click: only a click that brought
        // no answer at all is tried again.
        bool answered = false;
        for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
            ASSERT_TRUE(page.real_click("prefs", "#copy-diagnostics", "偏好设置"));
            answered = page.wait_until("prefs", "document.querySelector('.notice') !== null", 5s);
        }
        ASSERT_TRUE(answered) << "the click never reached the page";
        EXPECT_EQ(page.value("prefs", "return document.querySelector('.notice-text')?.textContent;"),
            "诊断信息已复制到剪贴板。");
        auto copied = PageDriver::clipboard_text(5s);
        ASSERT_TRUE(copied.has_value()) << "nothing on the clipboard";
        EXPECT_NE(copied->find("Parvel"), std::string::npos) << *copied;
        page.fresh_screenshot("prefs", "偏好设置", "prefs-diagnostics-copied-zh-Hans");

        // The same screens in English.
        EXPECT_EQ(
            page.value("prefs",
                "localStorage.setItem('quellin.desktop.locale', JSON.stringify('en'));"
                "window.dispatchEvent(new StorageEvent('storage', { key: 'quellin.desktop.locale' })); return true;"),
            true);
        ASSERT_TRUE(page.wait_until("welcome", "document.documentElement.lang === 'en'", 10s));
        ASSERT_TRUE(page.click("prefs", "#nav-home"));
        EXPECT_TRUE(page.wait_until("prefs",
            "document.documentElement.lang === 'en' && document.querySelector('#local-failure') !== null", 10s));
        page.fresh_screenshot("prefs", "Preferences", "prefs-failing-en");
        page.fresh_screenshot("welcome", "Parvel", "welcome-failing-en", welcome_width);
        // The live window's starting page, the application's own, speaks the chosen language too.
        EXPECT_TRUE(live_shows_starting("failing", "The home did not start."))
            << page.value("live", "return document.body.innerText;");
        EXPECT_TRUE(page.wait_until("live", "document.documentElement.lang === 'en'", 10s));
        page.fresh_screenshot("live", "Parvel", "live-failing-en", 1440);

        // Running again: the live window shows the home once more.
        app.install.write_control(Json::object());
        ASSERT_TRUE(page.click("prefs", "#local-start"));
        ASSERT_TRUE(phase("running"));
        EXPECT_TRUE(app.live_shows_home()) << page.value("live", "return location.href;");
    });
}

// A set-up whose home does not start says why in the home's own words, without the name of the
// step it failed in (the step shows that), and offers the diagnostics as the preferences do.
TEST(ShellClientApp, AFailedSetUpSaysWhyAndOffersTheDiagnostics)
{
    if (!has_display())
        GTEST_SKIP() << "no display: run under xvfb-run";
    App app;
    app.run([&] {
        auto& page = *app.driver;
        ASSERT_TRUE(app.welcome_ready_in_chinese());
        app.install.write_control(Json { { "server", { { "exit_code", 3 } } } });
        ASSERT_FALSE(set_up_home(app)) << "the set-up went through with a home that exits";
        auto failure = page.value("welcome", "return document.querySelector('#setup-failure')?.textContent ?? null;");
        ASSERT_TRUE(failure.is_string());
        EXPECT_TRUE(failure.get<std::string>().starts_with("后端已退出")) << failure;
        EXPECT_EQ(failure.get<std::string>().find("start"), std::string::npos) << failure;
        EXPECT_EQ(page.value(
                      "welcome", "return document.querySelector('.step[data-step=\"start\"]')?.dataset.state ?? null;"),
            "failed");
        ASSERT_TRUE(page.wait_until(
            "welcome", "document.querySelector('#setup-copy-diagnostics')?.dataset.ready === 'true'", 20s));
        page.fresh_screenshot("welcome", "Parvel", "setup-failed-zh-Hans", welcome_width);
        bool answered = false;
        for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
            ASSERT_TRUE(page.real_click("welcome", "#setup-copy-diagnostics", "Parvel", welcome_width));
            answered = page.wait_until("welcome", "document.querySelector('.notice') !== null", 5s);
        }
        ASSERT_TRUE(answered) << "the click never reached the page";
        EXPECT_EQ(page.value("welcome", "return document.querySelector('.notice-text')?.textContent;"),
            "诊断信息已复制到剪贴板。");
        auto copied = PageDriver::clipboard_text(5s);
        ASSERT_TRUE(copied.has_value()) << "nothing on the clipboard";
        EXPECT_NE(copied->find("后端日志"), std::string::npos) << *copied;

        // Tried again with a home that starts: ready.
        app.install.write_control(Json::object());
        ASSERT_TRUE(page.click("welcome", "#setup-retry"));
        EXPECT_TRUE(page.wait_until("welcome", "document.querySelector('#setup-finish') !== null", 120s))
            << page.value("welcome", "return document.body.innerText;");
    });
}

// A restart of a home that exits at once: every time, the live window shows that the home did
// not start, and why, within two seconds of the status saying so, whichever way the status
// answer and the status events of the page it has just loaded cross.
TEST(ShellClientApp, TheLiveWindowShowsAFailedRestartWithinTwoSeconds)
{
    if (!has_display())
        GTEST_SKIP() << "no display: run under xvfb-run";
    App app;
    std::string const reason = "后端已退出";
    app.run([&] {
        auto& page = *app.driver;
        ASSERT_TRUE(set_up_home_in_chinese(app)) << page.value("welcome", "return document.body.innerText;");
        ASSERT_TRUE(page.click("welcome", "#open-prefs"));
        ASSERT_TRUE(app.client_ready("prefs"));
        // When each failure reached the windows, by the clock the pages share.
        ASSERT_EQ(page.value("prefs", R"JS(
window.__failedAt = [];
await window.__parvelBridge.listen("local-server://status", (status) => {
  if (status.phase === "failing") window.__failedAt.push(Date.now());
});
return true;)JS"),
            true);
        auto running = [&] {
            return page.wait_until(
                "prefs", "document.querySelector('#section-home .chip.phase')?.dataset.phase === 'running'", 60s);
        };
        std::string const shown_failing = "location.href === 'parvel-app://localhost/starting.html' && "
                                          "document.body.dataset.phase === 'failing' && "
                                          "document.querySelector('main').innerText.includes('家没有启动起来') && "
                                          "document.querySelector('main').innerText.includes("
            + Json(reason).dump() + ")";

        constexpr int tries = 10;
        int in_time = 0;
        std::vector<long long> delays;
        for (int attempt = 0; attempt < tries; ++attempt) {
            SCOPED_TRACE("try " + std::to_string(attempt + 1));
            // From a home that runs and shows in the live window.
            app.install.write_control(Json::object());
            if (attempt > 0) {
                ASSERT_TRUE(page.click("prefs", "#local-restart"));
            }
            ASSERT_TRUE(running());
            ASSERT_TRUE(app.live_shows_home());

            auto const failures = page.value("prefs", "return window.__failedAt.length;");
            app.install.write_control(Json { { "server", { { "exit_code", 3 } } } });
            ASSERT_TRUE(page.click("prefs", "#local-restart"));
            ASSERT_TRUE(page.wait_until("prefs", "window.__failedAt.length > " + failures.dump(), 60s));
            auto const failed_at = page.value("prefs", "return window.__failedAt.at(-1);").get<long long>();

            // Looked at often, each look short: a look lost while the page loads costs little.
            std::optional<long long> shown_at;
            auto const give_up = std::chrono::steady_clock::now() + 10s;
            while (!shown_at && std::chrono::steady_clock::now() < give_up) {
                auto look = page.eval("live", "return (" + shown_failing + ") ? Date.now() : null;", 300ms);
                if (look && (*look)["ok"] == true && (*look)["value"].is_number())
                    shown_at = (*look)["value"].get<long long>();
                else
                    std::this_thread::sleep_for(20ms);
            }
            ASSERT_TRUE(shown_at.has_value())
                << page.value("live", "return location.href + ' ' + document.body.innerText;");
            delays.push_back(*shown_at - failed_at);
            in_time += *shown_at - failed_at <= 2000 ? 1 : 0;
        }
        std::string seen;
        for (auto delay : delays)
            seen += std::to_string(delay) + " ms ";
        EXPECT_EQ(in_time, tries) << "delays: " << seen;
        page.fresh_screenshot("live", "Parvel", "live-restart-failed", 1440);
    });
}
