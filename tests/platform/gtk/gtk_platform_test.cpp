#include "platform/app_url.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/texts.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace platform;

namespace {

constexpr char const* test_csp = "default-src 'self'; script-src 'self'";

// An origin where nothing listens: a port the system gave us and we closed again.
std::string const& closed_origin()
{
    static std::string const origin = [] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        close(fd);
        return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }();
    return origin;
}

// The pages these tests serve through the app scheme.
std::map<std::string, AppResource> const& pages()
{
    static std::map<std::string, AppResource> const table = [] {
        std::map<std::string, AppResource> t;
        auto html = [](std::string body, bool with_csp = true) {
            AppResource resource { .body = "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>" + body + "</body></html>", .media_type = "text/html", .headers = {} };
            if (with_csp)
                resource.headers.emplace_back("Content-Security-Policy", test_csp);
            return resource;
        };
        auto js = [](std::string body) { return AppResource { .body = std::move(body), .media_type = "text/javascript", .headers = {} }; };
        t["/bridge.html"] = html("<script>window.inlineRan = true;</script><script src=\"/bridge.js\"></script>");
        t["/bridge.js"] = js(R"JS(
(async () => {
  const b = window.__parvelBridge;
  const results = { label: b.windowLabel, inlineRan: window.inlineRan === true };
  results.echo = await b.invoke("echo", { x: 1, text: "家" });
  try { await b.invoke("fail", {}); results.fail = "resolved"; } catch (e) { results.fail = e; }
  try { await b.invoke("nope", {}); results.missing = "resolved"; } catch (e) { results.missing = e; }
  results.openReturnedNull = window.open("parvel-app://localhost/bridge.html", "_blank") === null;
  await b.invoke("report", results);
})();
)JS");
        t["/events.html"] = html("<script src=\"/events.js\"></script>");
        t["/events.js"] = js(R"JS(
(async () => {
  const b = window.__parvelBridge;
  try {
    await b.listen("ping", (payload) => b.invoke("got", { payload }));
    await b.invoke("listening", { ok: true });
  } catch (e) {
    await b.invoke("listening", { ok: false, error: e });
  }
})();
)JS");
        t["/frame-host.html"] = html("<script src=\"/frame-host.js\"></script><iframe src=\"/frame.html\"></iframe>", false);
        t["/frame-host.js"] = js(R"JS(
window.addEventListener("message", (event) => window.__parvelBridge.invoke("report", { fromFrame: event.data }));
)JS");
        t["/frame.html"] = html("<script src=\"/frame.js\"></script>", false);
        t["/frame.js"] = js(R"JS(
const seen = typeof window.__parvelBridge;
window.webkit.messageHandlers.parvelBridge
  .postMessage(JSON.stringify({ kind: "invoke", name: "echo", args: {} }))
  .then((text) => parent.postMessage({ bridge: seen, reply: JSON.parse(text) }, "*"),
        (error) => parent.postMessage({ bridge: seen, reply: String(error) }, "*"));
)JS");
        t["/nav.html"] = html("<iframe src=\"" + closed_origin() + "/sub\"></iframe>", false);
        return t;
    }();
    return table;
}

std::optional<AppResource> lookup(std::string_view path)
{
    auto it = pages().find(std::string(path));
    if (it == pages().end())
        return std::nullopt;
    return it->second;
}

struct GtkFixture : testing::Test {
    std::unique_ptr<GtkPlatform> app;
    std::vector<std::string> opened;

    void SetUp() override
    {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "no display: window tests run under xvfb-run";
        app = std::make_unique<GtkPlatform>(GtkPlatformOptions {
            .application_id = "com.lumaq.parvel.platformtest",
            .single_instance = false,
            .website_data_dir = {},
            .app_resources = lookup,
            .exit_on_sigterm = false,
            .url_opener = [this](std::string const& url) -> Result<void> {
                // By then the page has finished loading, its sub-frame included: a sub-frame
                // handed to the browser would already be here.
                opened.push_back(url);
                app->exit(0);
                return {};
            },
            .arguments = {},
        });
    }

    // Runs the loop until the test calls app->exit, or fails it after the limit.
    int run_for_at_most(std::chrono::seconds limit)
    {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        std::thread watchdog([&] {
            std::unique_lock lock(mutex);
            if (!ended.wait_for(lock, limit, [&] { return done; }))
                app->exit(99);
        });
        int code = app->run();
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        ended.notify_all();
        watchdog.join();
        return code;
    }

    Result<void> open(std::string label, std::string page, NavigationFilter filter = {})
    {
        return app->create_window({ .label = std::move(label), .url = app_page_url(page), .title = "test", .size = { 640, 480 }, .min_size = {}, .centered = true, .document_start_scripts = {}, .navigation_filter = std::move(filter), .download_handler = {}, .page_load_handler = {} });
    }
};

}

TEST_F(GtkFixture, PageCallsCommandsThroughTheBridge)
{
    Json report;
    std::vector<CallingWindow> echo_callers;
    app->set_command_handler([&](CommandCall& call) {
        if (call.name == "echo") {
            echo_callers.push_back(call.window);
            // Answer later, from another thread.
            std::thread([responder = std::move(call.responder), args = call.args]() mutable { responder.resolve(args); }).detach();
            return true;
        }
        if (call.name == "fail") {
            call.responder.reject("家没有响应");
            return true;
        }
        if (call.name == "report") {
            report = call.args;
            call.responder.resolve(nullptr);
            app->exit(0);
            return true;
        }
        return false;
    });
    app->set_ready_handler([&] { return open("main", "bridge.html"); });
    ASSERT_EQ(run_for_at_most(std::chrono::seconds(90)), 0) << "the page never reported";
    SCOPED_TRACE(report.dump());
    EXPECT_EQ(report["label"], "main");
    EXPECT_EQ(report["echo"], (Json { { "x", 1 }, { "text", "家" } }));
    EXPECT_EQ(report["fail"], "家没有响应");
    EXPECT_EQ(report["missing"], texts::command_not_found("nope"));
    EXPECT_EQ(report["openReturnedNull"], true);
    EXPECT_EQ(report["inlineRan"], false) << "the page's content security policy was not applied";
    ASSERT_EQ(echo_callers.size(), 1u);
    EXPECT_EQ(echo_callers[0].label, "main");
    EXPECT_EQ(echo_callers[0].url, "parvel-app://localhost/bridge.html");
}

TEST_F(GtkFixture, EventsReachOnlyGrantedWindows)
{
    std::map<std::string, Json> listening;
    std::optional<Json> got;
    std::vector<std::string> got_by;
    app->set_command_handler([&](CommandCall& call) {
        if (call.name == "listening") {
            listening[call.window.label] = call.args;
            call.responder.resolve(nullptr);
            if (listening.size() == 2)
                app->emit("ping", Json { { "n", 7 } });
            return true;
        }
        if (call.name == "got") {
            got = call.args["payload"];
            got_by.push_back(call.window.label);
            call.responder.resolve(nullptr);
            // Give a wrongly delivered event the time to arrive too, then end.
            app->emit_to("welcome", "ping", Json { { "n", 8 } });
            if (got_by.size() == 2)
                app->exit(0);
            return true;
        }
        return false;
    });
    app->set_ready_handler([&]() -> Result<void> {
        TRY(app->add_capability({ .identifier = "dev-shell-windows", .windows = { "welcome" }, .app_pages = true, .remote_urls = {}, .permissions = { "core:default" } }));
        TRY(open("welcome", "events.html"));
        return open("main", "events.html");
    });
    ASSERT_EQ(run_for_at_most(std::chrono::seconds(90)), 0);
    EXPECT_EQ(listening["welcome"]["ok"], true);
    EXPECT_EQ(listening["main"]["ok"], false);
    EXPECT_TRUE(listening["main"]["error"].is_string());
    EXPECT_EQ(got_by, (std::vector<std::string> { "welcome", "welcome" }));
    EXPECT_EQ(got, (Json { { "n", 8 } }));
}

TEST_F(GtkFixture, SubFrameCallsAreRefused)
{
    Json report;
    int echoes = 0;
    app->set_command_handler([&](CommandCall& call) {
        if (call.name == "echo")
            ++echoes;
        if (call.name == "report") {
            report = call.args;
            call.responder.resolve(nullptr);
            app->exit(0);
            return true;
        }
        call.responder.resolve(nullptr);
        return true;
    });
    app->set_ready_handler([&] { return open("main", "frame-host.html"); });
    ASSERT_EQ(run_for_at_most(std::chrono::seconds(90)), 0);
    SCOPED_TRACE(report.dump());
    EXPECT_EQ(echoes, 0);
    EXPECT_EQ(report["fromFrame"]["bridge"], "undefined");
    EXPECT_EQ(report["fromFrame"]["reply"]["ok"], false);
    EXPECT_EQ(report["fromFrame"]["reply"]["value"], std::string(texts::subframe_call_refused));
}

TEST_F(GtkFixture, NavigationFilterCancelsAndNeverSendsSubFramesToTheBrowser)
{
    std::vector<std::string> asked;
    auto filter = [&](std::string const&, NavigationRequest const& request) {
        asked.push_back(request.url);
        if (is_app_local_url(request.url))
            return request.url.ends_with("/forbidden.html") ? NavigationVerdict::Cancel : NavigationVerdict::Allow;
        return NavigationVerdict::OpenInBrowser;
    };
    int finished_loads = 0;
    app->set_ready_handler([&]() -> Result<void> {
        TRY(app->create_window({ .label = "main", .url = app_page_url("nav.html"), .title = "nav", .size = { 640, 480 }, .min_size = {}, .centered = true, .document_start_scripts = {}, .navigation_filter = filter, .download_handler = {},
            .page_load_handler = [&](std::string const& label, PageLoad const& load) {
                if (load.stage != PageLoadStage::Finished)
                    return;
                if (++finished_loads == 1) {
                    (void)app->evaluate_script(label, "location.href = 'parvel-app://localhost/forbidden.html';");
                    (void)app->evaluate_script(label, "setTimeout(() => { location.href = '" + closed_origin() + "/elsewhere'; }, 100);");
                }
            } }));
        return {};
    });
    ASSERT_EQ(run_for_at_most(std::chrono::seconds(90)), 0);
    EXPECT_EQ(opened, std::vector<std::string> { closed_origin() + "/elsewhere" });
    EXPECT_NE(std::find(asked.begin(), asked.end(), closed_origin() + "/sub"), asked.end());
    EXPECT_NE(std::find(asked.begin(), asked.end(), "parvel-app://localhost/forbidden.html"), asked.end());
    EXPECT_EQ(app->window_url("main").value(), "parvel-app://localhost/nav.html");
}
