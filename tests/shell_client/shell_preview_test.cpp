// Every screen of the desktop client's preview host, in a real WebKitGTK window: the client runs
// in a frame of a harness page (frames get no bridge, so it takes its preview host), each screen
// is walked to, kept as a screenshot, and no script error may show up on the way.
#include "platform/app_url.h"
#include "platform/gtk/gtk_platform.h"
#include "shell_client/driven_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "main/x11_windows.h"

using namespace shell_client_test;

namespace {

// The window opens on this path. serve() answers it with a page that is one full-window iframe
// with id "f", and screen_script loads the client into that frame.
constexpr char const* harness_path = "/test-harness.html";
constexpr char const* window_title = "shell-client-preview";

// The resource callback given to the platform. Only the harness path gets the inline page; every
// other path, including the client's /shell/ files, goes to embedded_app_resource.
std::optional<platform::AppResource> serve(std::string_view path)
{
    if (path == harness_path) {
        return platform::AppResource {
            .body = "<!doctype html><html><head><meta "
                    "charset=\"utf-8\"><style>html,body{margin:0;height:100%;overflow:hidden}"
                    "iframe{border:0;width:100%;height:100%;display:block}</style></head><body><iframe "
                    "id=\"f\"></iframe></body></html>",
            .media_type = "text/html",
            .headers = {},
        };
    }
    return embedded_app_resource(path);
}

// Loads a screen in the frame, runs `steps` there and answers what the page showed: script
// errors, texts that are still keys, and the visible text.
std::string screen_script(std::string const& query, std::string const& steps)
{
    // Builds the body of an async script for driver.value. It points the frame at
    // /shell/index.html with the query plus "&bare" and waits for the load event, then hooks
    // error, unhandledrejection and console.error in the frame's window, and waits for body
    // data-ready before running the steps. waitFor polls every 30 ms and throws after 10 s by
    // default. click waits for the element to exist and be enabled, then sleeps 100 ms. type sets
    // the value and sends a bubbling input event built from the frame's own InputEvent.
    return R"JS(
const f = document.getElementById("f");
const errors = [];
await new Promise((resolve) => { f.addEventListener("load", resolve, { once: true }); f.src = "/shell/index.html?)JS"
        + query + R"JS(&bare"; });
const w = f.contentWindow, d = f.contentDocument;
w.addEventListener("error", (e) => errors.push("error: " + e.message));
w.addEventListener("unhandledrejection", (e) => errors.push("rejection: " + String(e.reason && e.reason.stack || e.reason)));
const consoleError = w.console.error.bind(w.console);
w.console.error = (...parts) => { errors.push("console: " + parts.map(String).join(" ")); consoleError(...parts); };
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const waitFor = async (what, condition, ms = 10000) => {
  const end = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await sleep(30);
  }
};
const click = async (selector) => {
  await waitFor(selector, () => d.querySelector(selector) && !d.querySelector(selector).disabled);
  d.querySelector(selector).click();
  await sleep(100);
};
const type = (selector, text) => {
  const input = d.querySelector(selector);
  input.value = text;
  input.dispatchEvent(new w.InputEvent("input", { bubbles: true }));
};
await waitFor("the client to start", () => d.body && d.body.dataset.ready === "true");
)JS" + steps
        + R"JS(
await waitFor("busy controls to settle", () => !d.querySelector('[aria-busy="true"]'));
await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
const keyShape = /^(common|phase|where|first|homes|add|check|setup|step|stepState|reachProblem|reachStage|link|local|reach|backups|saved|general|localeName|support|prefs|welcome)\.[A-Za-z.-]+$/;
const keys = [...d.querySelectorAll("body *")]
  .filter((e) => e.children.length === 0 && keyShape.test(e.textContent.trim()))
  .map((e) => e.textContent.trim());
return { errors, keys, lang: d.documentElement.lang, theme: d.documentElement.dataset.theme ?? null, text: d.body.innerText };
)JS";
}

// One entry in the walk. name labels the trace and the screenshot, query selects the window and
// scenario, and steps is script run once the client is ready.
struct Screen {
    std::string name;
    std::string query;
    std::string steps;
    std::string expected_text; // a text of the screen, in zh-Hans and en: "中文|English"
};

std::vector<Screen> screens()
{
    // Shared steps for the three setup screens: choose set-up, type a name, press start.
    std::string const walk_setup = R"JS(
await click("#choose-setup");
type("#setup-name", "林小满");
await click("#setup-start");
)JS";
    // Screens run in this order in one window, and each one reloads the frame with its own query.
    // Where both halves of expected_text match, as for the failing scenarios, that untranslated
    // text is expected in either language.
    std::vector<Screen> list = {
        { "welcome-homes", "window=welcome&scenario=homes", "", "附近发现的家|Found nearby" },
        { "welcome-first", "window=welcome&scenario=first", "", "欢迎使用 Parvel|Welcome to Parvel" },
        { "welcome-add", "window=welcome&scenario=add", "", "添加一个家|Add a home" },
        { "welcome-add-unreachable", "window=welcome&scenario=homes",
            "await click('#add-home'); type('#add-address', 'offline.example.com'); await click('#add-submit'); await "
            "waitFor('outcome', () => d.querySelector('#add-outcome'));",
            "连不上这个地址|Could not reach" },
        { "welcome-add-not-home", "window=welcome&scenario=homes",
            "await click('#add-home'); type('#add-address', 'https://nothome.example.com'); await "
            "click('#add-submit'); await waitFor('outcome', () => d.querySelector('#add-outcome'));",
            "没有 Parvel 的家|no Parvel home" },
        { "welcome-setup-form", "window=welcome&scenario=first",
            "await click('#choose-setup'); await click('#setup-reach-on');", "谁能连上这个家|Who can reach" },
        { "welcome-setup-steps", "window=welcome&scenario=setup",
            walk_setup + "await waitFor('a step', () => d.querySelector('.step.active'));",
            "正在设置你的家|Setting up your home" },
        { "welcome-setup-done", "window=welcome&scenario=setup",
            walk_setup + "await waitFor('the end', () => d.querySelector('#setup-finish'), 20000);",
            "你的家已经就绪|Your home is ready" },
        // The failure in the home's own words, without the step's name, and the diagnostics.
        { "welcome-setup-failed", "window=welcome&scenario=setup-fail",
            walk_setup
                + "await waitFor('the failure', () => d.querySelector('#setup-failure'), 20000);"
                  "await waitFor('the diagnostics', () => d.querySelector('#setup-copy-diagnostics'));"
                  "if (d.querySelector('#setup-failure').textContent !== '这个安装包里没有本机服务') "
                  "throw new Error('the failure reads: ' + d.querySelector('#setup-failure').textContent);",
            "设置没有完成|Set-up did not finish" },
        { "welcome-link", "window=welcome&scenario=link",
            "await waitFor('the check', () => d.querySelector('#link-open') && "
            "!d.querySelector('#link-open').disabled);",
            "打开连接链接|Open a connect link" },
        { "welcome-link-owner", "window=welcome&scenario=link-owner",
            "await waitFor('the check', () => d.querySelector('#link-open') && "
            "!d.querySelector('#link-open').disabled);",
            "打开连接链接|Open a connect link" },
        { "welcome-owner", "window=welcome&scenario=owner", "", "原来的家已经移到|previous home was moved" },
        { "prefs-home", "window=prefs&scenario=running", "", "暂停一小时|Pause for an hour" },
        { "prefs-home-held", "window=prefs&scenario=held", "", "将在|starts again at" },
        { "prefs-home-failing", "window=prefs&scenario=failing", "",
            "后端已退出（退出码 3），详见日志|后端已退出（退出码 3），详见日志" },
        { "welcome-home-failing", "window=welcome&scenario=failing", "",
            "后端已退出（退出码 3），详见日志|后端已退出（退出码 3），详见日志" },
        { "prefs-home-none", "window=prefs&scenario=first", "", "还没有设置家|No home has been set up" },
        { "prefs-reach", "window=prefs&scenario=running",
            "await click('#nav-reach'); await waitFor('tailscale', () => d.querySelector('.chip.ok'));",
            "在 tailnet 上发布这个家|Publish this home on the tailnet" },
        { "prefs-reach-tailnet-down", "window=prefs&scenario=tailscale-off",
            "await click('#nav-reach'); await waitFor('tailscale', () => d.querySelector('#ts-open'));",
            "Tailscale 现在没有连接|Tailscale is not connected" },
        { "prefs-reach-sharing", "window=prefs&scenario=unpublished",
            "await click('#nav-reach'); await waitFor('tailscale', () => d.querySelector('.chip.ok')); await "
            "click('#reach-switch'); await waitFor('approval', () => d.querySelector('#reach-approve'));",
            "去批准|Approve" },
        { "prefs-reach-missing", "window=prefs&scenario=tailscale-missing",
            "await click('#nav-reach'); await waitFor('tailscale', () => d.querySelector('#ts-download'));",
            "安装并登录 Tailscale 后才能打开远程访问|Install Tailscale and sign in to turn on remote access" },
        { "prefs-reach-signed-out", "window=prefs&scenario=tailscale-signed-out",
            "await click('#nav-reach'); await waitFor('tailscale', () => d.querySelector('#ts-open')); await "
            "click('#reach-switch'); await waitFor('the problem', () => d.querySelector('#reach-problem'), 20000);",
            "请登录 Tailscale|Sign in to Tailscale" },
        { "prefs-backups", "window=prefs&scenario=running", "await click('#nav-backups');",
            "每晚自动备份|Back up every night" },
        { "prefs-backups-made", "window=prefs&scenario=running",
            "await click('#nav-backups'); await click('#backup-now'); await waitFor('the notice', () => "
            "d.querySelector('.notice'));",
            "已备份|Backed up" },
        { "prefs-homes", "window=prefs&scenario=running", "await click('#nav-homes');",
            "family-home.example.com|family-home.example.com" },
        { "prefs-general", "window=prefs&scenario=running", "await click('#nav-general');",
            "这些设置只影响这个应用的窗口。|These settings only affect this app's windows." },
        { "prefs-support", "window=prefs&scenario=running", "await click('#nav-support'); await click('#erase-start');",
            "确认抹掉|Yes, erase" },
    };
    return list;
}

// Each Look is one test instance. lang and theme go into the query, and the page must report them
// back through documentElement.lang and data-theme.
struct Look {
    std::string lang;
    std::string theme;
};

// gtest uses this to print the parameter in failure messages as "lang, theme".
void PrintTo(Look const& look, std::ostream* out)
{
    *out << look.lang << ", " << look.theme;
}

class PreviewScreens : public testing::TestWithParam<Look> { };

}

// app.run keeps the main thread until the walker thread has driven every screen and calls
// app.exit(0).
TEST_P(PreviewScreens, ShowEveryScreenWithoutScriptErrors)
{
    // Without an X display the GTK window cannot open, so the test is skipped rather than failed.
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no display: window tests run under xvfb-run";
    auto const look = GetParam();
    platform::GtkPlatform app(platform::GtkPlatformOptions {
        .application_id = "com.lumaq.parvel.shellpreview",
        .single_instance = false,
        .website_data_dir = {},
        .app_resources = serve,
        .exit_on_sigterm = false,
        .url_opener = {},
        .arguments = {},
    });
    // PageDriver writes its screenshots under PARVEL_ARTIFACT_DIR/preview.
    std::filesystem::path artifacts = std::filesystem::path(PARVEL_ARTIFACT_DIR) / "preview";
    PageDriver driver(app, artifacts);

    // Set from the page-load handler and read on the walker thread, hence atomic.
    std::atomic<bool> harness_loaded { false };
    // Each driver.value call can block for up to 60 s, so walk runs on its own thread, apart from
    // app.run.
    auto walk = [&] {
        // Waits up to 30 s for the harness page to report a Finished load before any screen is
        // driven.
        ASSERT_TRUE(test_x11::wait_until([&] { return harness_loaded.load(); }, std::chrono::seconds(30)));
        for (auto const& screen : screens()) {
            SCOPED_TRACE(screen.name);
            // For example, prefs-backups under an English dark Look sends
            // "window=prefs&scenario=running&lang=en&theme=dark", and the script appends "&bare".
            auto shown = driver.value("preview",
                screen_script(screen.query + "&lang=" + look.lang + "&theme=" + look.theme, screen.steps),
                std::chrono::seconds(60));
            if (!shown.is_object())
                continue;
            EXPECT_EQ(shown["errors"], Json::array());
            EXPECT_EQ(shown["keys"], Json::array()) << "texts without a translation";
            EXPECT_EQ(shown["lang"], look.lang);
            EXPECT_EQ(shown["theme"], look.theme);
            // Example "已备份|Backed up": the three characters take 9 UTF-8 bytes, so bar is 9. "en"
            // takes substr(10), "Backed up"; any other lang takes substr(0, 9).
            auto bar = screen.expected_text.find('|');
            auto expected
                = look.lang == "en" ? screen.expected_text.substr(bar + 1) : screen.expected_text.substr(0, bar);
            // This is a substring search in innerText, not equality; on failure the whole visible
            // text is printed.
            EXPECT_NE(shown["text"].get<std::string>().find(expected), std::string::npos)
                << shown["text"].get<std::string>();
            // Saved as name-lang-theme, for example "prefs-backups-en-dark".
            driver.screenshot(window_title, screen.name + "-" + look.lang + "-" + look.theme);
        }
        app.exit(0);
    };
    // Declared after app, driver and harness_loaded, so it is destroyed first. Its destructor
    // joins the thread before the things walk captures by reference go away.
    std::jthread walker;
    // Opens the harness window when the platform is ready. If create_window fails, that error is
    // returned and the walker is never started.
    app.set_ready_handler([&]() -> Result<void> {
        auto opened = app.create_window({ .label = "preview",
            .url = platform::app_page_url(harness_path),
            .title = window_title,
            .size = { 980, 700 },
            .min_size = {},
            .centered = true,
            .document_start_scripts = {},
            .navigation_filter = {},
            .download_handler = {},
            .page_load_handler = [&](std::string const&, platform::PageLoad const& load) {
                if (load.stage == platform::PageLoadStage::Finished)
                    harness_loaded = true;
            } });
        if (opened.is_error())
            return opened;
        // Started only after the window exists, so walk's wait on harness_loaded has a page to
        // wait for.
        walker = std::jthread([&] { walk(); });
        return {};
    });
    // 0 is the code walk passes to app.exit after the last screen.
    EXPECT_EQ(app.run(), 0);
}

// Four Looks cover both languages in both themes. The name generator turns "en" into English and
// any other lang into Chinese, giving names such as "English_dark".
INSTANTIATE_TEST_SUITE_P(Looks, PreviewScreens,
    testing::Values(
        Look { "zh-Hans", "light" }, Look { "en", "dark" }, Look { "zh-Hans", "dark" }, Look { "en", "light" }),
    [](testing::TestParamInfo<Look> const& info) {
        return (info.param.lang == "en" ? std::string("English") : std::string("Chinese")) + "_" + info.param.theme;
    });
