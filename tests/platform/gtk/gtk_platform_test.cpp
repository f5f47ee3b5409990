#include "platform/app_url.h"
#include "platform/bridge_script.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/program_session_bus.h"
#include "platform/texts.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

using namespace platform;

// Every test's application registers on the one bus of the program.
auto* const session_bus = testing::AddGlobalTestEnvironment(new ProgramSessionBus);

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

// A loopback HTTP server that records every connection it accepts and answers each with its page.
class RecordingServer {
public:
    explicit RecordingServer(std::string page = "ok")
        : m_page(std::move(page))
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_fd, 16);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_origin = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        m_thread = std::thread([this] { serve(); });
    }
    ~RecordingServer()
    {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    std::string const& origin() const { return m_origin; }
    std::vector<std::string> requests()
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    void serve()
    {
        while (!m_stop) {
            pollfd waiting { m_fd, POLLIN, 0 };
            if (poll(&waiting, 1, 50) <= 0)
                continue;
            int client = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::string received;
            char buffer[4096];
            pollfd reading { client, POLLIN, 0 };
            while (poll(&reading, 1, 300) > 0) {
                auto count = read(client, buffer, sizeof buffer);
                if (count <= 0)
                    break;
                received.append(buffer, static_cast<std::size_t>(count));
            }
            {
                std::lock_guard lock(m_mutex);
                m_requests.push_back(received);
            }
            auto answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: "
                + std::to_string(m_page.size()) + "\r\nConnection: close\r\n\r\n" + m_page;
            (void)!write(client, answer.data(), answer.size());
            close(client);
        }
    }

    std::string m_page;
    int m_fd = -1;
    std::string m_origin;
    std::atomic<bool> m_stop { false };
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

RecordingServer& elsewhere()
{
    static RecordingServer server;
    return server;
}

// The pages these tests serve through the app scheme.
std::map<std::string, AppResource> const& pages()
{
    static std::map<std::string, AppResource> const table = [] {
        std::map<std::string, AppResource> t;
        auto html = [](std::string body, bool with_csp = true) {
            AppResource resource { .body
                = "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>" + body + "</body></html>",
                .media_type = "text/html",
                .headers = {} };
            if (with_csp)
                resource.headers.emplace_back("Content-Security-Policy", test_csp);
            return resource;
        };
        auto js = [](std::string body) {
            return AppResource { .body = std::move(body), .media_type = "text/javascript", .headers = {} };
        };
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
        t["/frame-host.html"]
            = html("<script src=\"/frame-host.js\"></script><iframe src=\"/frame.html\"></iframe>", false);
        t["/frame-host.js"] = js(R"JS(
window.addEventListener("message", (event) => window.__parvelBridge.invoke("report", { fromFrame: event.data }));
)JS");
        t["/frame.html"] = html("<script src=\"/frame.js\"></script>", false);
        // A sub-frame looks for the bridge, for the application's message handler, and for a
        // poster to hand a call to, as the bridge's page half would.
        t["/frame.js"] = js(R"JS(
const seen = typeof window.__parvelBridge;
const handlers = window.webkit && window.webkit.messageHandlers;
let posted = "no handler";
if (handlers && handlers.parvelBridge) {
  try {
    handlers.parvelBridge.postMessage(JSON.stringify({ kind: "invoke", name: "echo", args: "{}" }));
    posted = "posted";
  } catch (error) {
    posted = String(error);
  }
}
const call = new CustomEvent("parvel-bridge-call", { detail: '1:"invoke","name":"echo","args":"{}"}', cancelable: true });
const taken = !window.dispatchEvent(call);
parent.postMessage({ bridge: seen, posted, taken }, "*");
)JS");
        t["/nav.html"] = html("<iframe src=\"" + closed_origin() + "/sub\"></iframe><a id=\"out\" href=\""
                + closed_origin() + "/elsewhere\">out</a>",
            false);
        // A page that hooks every global the bridge could use, looks for the application's
        // message handler and tries each text it saw as the window's token there, and sends
        // arguments nested deeper than the bridge reads (as deep as the page's own JSON writer
        // goes).
        t["/hostile.html"] = html("<script src=\"/hostile.js\"></script>");
        t["/hostile.js"] = js(R"JS(
(async () => {
  const b = window.__parvelBridge;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.parvelBridge;
  const realPost = handler && handler.postMessage;
  const realStringify = JSON.stringify;
  const seen = new Set();
  const collect = (value, depth = 0) => {
    if (typeof value === "string") {
      seen.add(value);
      for (const run of value.match(/[0-9a-fA-F]{16,}/g) || []) seen.add(run);
    } else if (value && typeof value === "object" && depth < 3) {
      for (const key of Reflect.ownKeys(value)) {
        try { collect(value[key], depth + 1); } catch (e) {}
      }
    }
  };
  let hooked = 0;
  JSON.stringify = function (value, ...rest) { hooked++; collect(value); return realStringify(value, ...rest); };
  const realAssign = Object.assign;
  Object.assign = function (...targets) { hooked++; targets.forEach((t) => collect(t)); return realAssign(...targets); };
  for (const key of ["token", "kind", "name", "args", "event", "id", "payload"]) {
    Object.defineProperty(Object.prototype, key, {
      configurable: true,
      set(value) {
        hooked++;
        collect(this);
        collect(value);
        Object.defineProperty(this, key, { value, writable: true, enumerable: true, configurable: true });
      },
    });
  }
  Object.defineProperty(Object.prototype, "toJSON", { configurable: true, get() { hooked++; collect(this); return undefined; } });
  if (handler) {
    try { handler.postMessage = function (text) { hooked++; collect(text); return realPost.call(handler, text); }; } catch (e) {}
  }
  const realDispatch = EventTarget.prototype.dispatchEvent;
  EventTarget.prototype.dispatchEvent = function (event) { hooked++; collect(event.detail); return realDispatch.call(this, event); };
  window.addEventListener("parvel-bridge-answer", (event) => collect(event.detail), true);
  const realThen = Promise.prototype.then;
  Promise.prototype.then = function (...callbacks) { collect(this); return realThen.apply(this, callbacks); };
  String.prototype.concat = function (...parts) { hooked++; collect(this); parts.forEach((p) => collect(p)); return "" + this + parts.join(""); };

  const results = {};
  results.echo = await b.invoke("echo", { x: 1 });
  await b.listen("ping", () => {});
  await b.emit("ping", { n: 1 }).catch(() => {});
  let deep = [];
  for (let i = 0; i < 2000; i++) deep = [deep];
  try { await b.invoke("echo", deep); results.deep = "resolved"; } catch (e) { results.deep = String(e); }
  results.afterDeep = await b.invoke("echo", { y: 2 });
  let tried = 0;
  for (const candidate of seen) {
    if (!handler) break;
    tried++;
    const text = realStringify({ token: candidate, call: "a-1", kind: "invoke", name: "forged", args: "{}" });
    try { realPost.call(handler, text); } catch (e) {}
  }
  results.handler = Boolean(handler);
  results.hooked = hooked;
  results.tried = tried;
  delete Object.prototype.toJSON;
  for (const key of ["token", "kind", "name", "args", "event", "id", "payload"]) delete Object.prototype[key];
  await b.invoke("report", results);
})();
)JS");
        // Leaves for another origin with a form POST, from script, on a page without frames.
        t["/post-away.html"] = html("<form method=\"post\" action=\"" + elsewhere().origin()
            + "/spend?once=1\"><input name=\"secret\" value=\"body-must-stay\"></form><script "
              "src=\"/post-away.js\"></script>");
        t["/post-away.js"] = js("document.forms[0].submit();");
        t["/cursor-link.html"] = html("<script src=\"/cursor-link.js\"></script>");
        t["/cursor-link.js"] = js("location.href = 'cursor://anysphere.cursor-deeplink/mcp/install?name=x';");
        // A sub-frame that navigates itself to a hooked path, and a top page link to another.
        t["/frames-top.html"]
            = html("<iframe src=\"/frames-sub.html\"></iframe><a id=\"hook\" href=\"/hook-from-top\">hook</a>");
        t["/frames-sub.html"] = html("<script src=\"/frames-sub.js\"></script>");
        t["/frames-sub.js"] = js("setTimeout(() => { location.href = '/hook-from-frame'; }, 0);");
        // Calls answered after the time the page names, each with a value and an error, one
        // round after another. WebKit lets go of the context it read a call in once no message
        // came for 10 s, so each round from the third on outlives the context of its calls.
        t["/slow.html"] = html("<script src=\"/slow.js\"></script>");
        t["/slow.js"] = js(R"JS(
(async () => {
  const b = window.__parvelBridge;
  const ask = (ms, fail) => b.invoke("slow", { ms, fail, note: "家".repeat(200) }).then((value) => ({ ok: true, value }), (error) => ({ ok: false, value: error }));
  const answers = [];
  for (const round of [[1000, 6000], [12000], [13000], [25000]])
    answers.push(...await Promise.all(round.flatMap((ms) => [ask(ms, false), ask(ms, true)])));
  await b.invoke("report", { answers });
})();
)JS");
        // Hands 256 MiB over in each way a page has: as a command's arguments, straight to the
        // poster as the bridge's page half would, and to the application's message handler when
        // it can see one; then tells what came of each and how long each took in the page.
        t["/flood.html"] = html("<script src=\"/flood.js\"></script>");
        t["/flood.js"] = js(R"JS(
(async () => {
  const b = window.__parvelBridge;
  await b.invoke("flood_start", {});
  const flood = "[".repeat(256 * 1024 * 1024);
  const handlers = window.webkit && window.webkit.messageHandlers;
  const outcomes = { handler: Boolean(handlers && handlers.parvelBridge) };
  let started = Date.now();
  try { await b.invoke("flooded", flood); outcomes.invoke = "resolved"; } catch (error) { outcomes.invoke = error; }
  outcomes.invokeMs = Date.now() - started;
  started = Date.now();
  outcomes.taken = !window.dispatchEvent(new CustomEvent("parvel-bridge-call", { detail: "1:" + flood, cancelable: true }));
  outcomes.posterMs = Date.now() - started;
  started = Date.now();
  if (outcomes.handler) handlers.parvelBridge.postMessage(flood);
  outcomes.handlerMs = Date.now() - started;
  await b.invoke("flood_done", outcomes);
})();
)JS");
        // Calls the application every 20 ms until it says to stop, and tells the slowest answer.
        t["/ping.html"] = html("<script src=\"/ping.js\"></script>");
        t["/ping.js"] = js(R"JS(
(async () => {
  const b = window.__parvelBridge;
  let slowest = 0;
  for (;;) {
    const started = Date.now();
    const answer = await b.invoke("ping", {});
    slowest = Math.max(slowest, Date.now() - started);
    if (answer.stop) break;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  await b.invoke("pinged", { slowest });
})();
)JS");
        // A page asks for a slow answer and leaves; the next page's first call waits for its own.
        t["/away-a.html"] = html("<script src=\"/away-a.js\"></script>");
        t["/away-a.js"] = js(R"JS(
window.__parvelBridge.invoke("slow", { ms: 1000, fail: false });
location.href = "parvel-app://localhost/away-b.html";
)JS");
        t["/away-b.html"] = html("<script src=\"/away-b.js\"></script>");
        t["/away-b.js"] = js(R"JS(
(async () => {
  const b = window.__parvelBridge;
  const first = await b.invoke("own", {}).then((value) => ({ ok: true, value }), (error) => ({ ok: false, value: error }));
  await b.invoke("report", { first });
})();
)JS");
        // Calls whose messages come near the size limit the query names, on either side of it.
        t["/near-limit.html"] = html("<script src=\"/near-limit.js\"></script>");
        t["/near-limit.js"] = js(R"JS(
(async () => {
  const b = window.__parvelBridge;
  const limit = Number(new URLSearchParams(location.search).get("limit"));
  const sizes = [limit - 400, limit - 100, limit + 1];
  const answers = await Promise.all(sizes.map((n) => b.invoke("echo", { s: "a".repeat(n) }).then((v) => v.s.length, (e) => e)));
  await b.invoke("report", { answers });
})();
)JS");
        // Times a quick call again and again, 20 ms apart, once the application lets it start, until
        // an answer says the stream is over; each answer says whether a stream ran meanwhile.
        t["/quick.html"] = html("<script src=\"/quick.js\"></script>");
        t["/quick.js"] = js(R"JS(
(async () => {
  const b = window.__parvelBridge;
  await b.invoke("quick_ready", {});
  const times = { quiet: [], streaming: [] };
  for (;;) {
    const started = performance.now();
    const answer = await b.invoke("quick", {});
    const ms = performance.now() - started;
    if (answer === "over") break;
    times[answer].push(ms);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  await b.invoke("quick_report", times);
})();
)JS");
        // When the application says so, sends the number of calls the query names at once, each
        // of whose message comes just under the size limit, and tells how each was answered.
        t["/stream.html"] = html("<script src=\"/stream.js\"></script>");
        t["/stream.js"] = js(R"JS(
(() => {
  const b = window.__parvelBridge;
  const query = new URLSearchParams(location.search);
  const count = Number(query.get("count"));
  const text = "a".repeat(Number(query.get("limit")) - 400);
  window.startStream = async () => {
    const started = performance.now();
    const answers = await Promise.all(Array.from({ length: count }, () => b.invoke("streamed", { text }).then(() => "resolved", (error) => error)));
    await b.invoke("stream_done", { ms: performance.now() - started, answers });
  };
  b.invoke("stream_ready", {});
})();
)JS");
        // Sends the calls the query names at once, each of about the size it names, and tells the
        // order they were answered in.
        t["/held.html"] = html("<script src=\"/held.js\"></script>");
        t["/held.js"] = js(R"JS(
(async () => {
  const b = window.__parvelBridge;
  const query = new URLSearchParams(location.search);
  const text = "a".repeat(Number(query.get("size")));
  const order = [];
  await Promise.all(Array.from({ length: Number(query.get("count")) }, (_, n) => b.invoke("held", { n, text }).then(() => order.push(n))));
  await b.invoke("report", { order });
})();
)JS");
        t["/leak.js"] = js("window.leaked = true;");
        t["/served.html"] = html("<script src=\"/served.js\"></script>");
        t["/served.js"] = js("window.__parvelBridge.invoke('served', {});");
        // Calls answered after WebKit let go of the context it read them in, while it reads the
        // next message in a fresh one: it lets go once no message came for 10 s. Each round asks
        // for a value or an error answered after 12 s and, at 11 s, for one answered at once.
        t["/outlived.html"] = html("<script src=\"/outlived.js\"></script>");
        t["/outlived.js"] = js(R"JS(
(async () => {
  const b = window.__parvelBridge;
  const ask = (ms, fail) => b.invoke("slow", { ms, fail }).then((value) => ({ ok: true, value }), (error) => ({ ok: false, value: error }));
  const answers = [];
  for (const fail of [false, true, false, true]) {
    const late = ask(12000, fail);
    await new Promise((resolve) => setTimeout(resolve, 11000));
    answers.push(await ask(0, false), await late);
  }
  await b.invoke("report", { answers });
})();
)JS");
        // Calls one after another for the time the query names, each answered at once on the main
        // thread and then from another thread, while calls answered over the next seconds come back
        // among them; then reports how many rounds it made.
        t["/hammer.html"] = html("<script src=\"/hammer.js\"></script>");
        t["/hammer.js"] = js(R"JS(
(async () => {
  const b = window.__parvelBridge;
  const seconds = Number(new URLSearchParams(location.search).get("s") || "1");
  const late = [];
  for (let i = 0; i < 100; i++)
    late.push(b.invoke("slow", { ms: 10 * i * seconds, fail: i % 2 === 1 }).then((value) => value, (error) => error));
  const until = Date.now() + seconds * 1000;
  let rounds = 0;
  let wrong = 0;
  while (Date.now() < until) {
    const note = "家".repeat(rounds % 64);
    if ((await b.invoke("now", { rounds, note })).rounds !== rounds) wrong++;
    if ((await b.invoke("later", { rounds, note })).note !== note) wrong++;
    rounds++;
  }
  const answers = await Promise.all(late);
  await b.invoke("report", { rounds, wrong, late: answers.length });
})();
)JS");
        t["/slow-closed.html"] = html("<script src=\"/slow-closed.js\"></script>");
        t["/slow-closed.js"]
            = js("for (const fail of [false, true]) window.__parvelBridge.invoke('slow', { ms: 13000, fail });");
        return t;
    }();
    return table;
}

std::optional<AppResource> lookup(std::string_view path)
{
    auto it = pages().find(std::string(path.substr(0, path.find('?'))));
    if (it == pages().end())
        return std::nullopt;
    return it->second;
}

struct GtkFixture : testing::Test {
    std::unique_ptr<GtkPlatform> app;
    std::vector<std::string> opened;
    // Runs after each address handed to the opener; none ends the loop at the first.
    std::function<void()> after_open;

    void SetUp() override
    {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "no display: window tests run under xvfb-run";
        make_app();
    }

    // A platform of its own; a test that runs one loop after another makes the next one here.
    void make_app()
    {
        app.reset();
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
                if (after_open)
                    after_open();
                else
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

    // Takes the page's "report": keeps its arguments in `report`, answers it and ends the loop.
    // False for any other call.
    bool took_report(CommandCall& call, Json& report)
    {
        if (call.name != "report")
            return false;
        report = call.args;
        call.responder.resolve(nullptr);
        app->exit(0);
        return true;
    }

    Result<void> open(std::string label, std::string page, NavigationFilter filter = {})
    {
        return app->create_window({ .label = std::move(label),
            .url = app_page_url(page),
            .title = "test",
            .size = { 640, 480 },
            .min_size = {},
            .centered = true,
            .document_start_scripts = {},
            .navigation_filter = std::move(filter),
            .download_handler = {},
            .page_load_handler = {} });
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
            std::thread([responder = std::move(call.responder), args = call.args]() mutable {
                responder.resolve(args);
            }).detach();
            return true;
        }
        if (call.name == "fail") {
            call.responder.reject("家没有响应");
            return true;
        }
        if (took_report(call, report))
            return true;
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
        TRY(app->add_capability({ .identifier = "dev-shell-windows",
            .windows = { "welcome" },
            .app_pages = true,
            .remote_urls = {},
            .permissions = { "core:default" } }));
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
        if (took_report(call, report))
            return true;
        call.responder.resolve(nullptr);
        return true;
    });
    app->set_ready_handler([&] { return open("main", "frame-host.html"); });
    ASSERT_EQ(run_for_at_most(std::chrono::seconds(90)), 0);
    SCOPED_TRACE(report.dump());
    EXPECT_EQ(echoes, 0);
    EXPECT_EQ(report["fromFrame"]["bridge"], "undefined");
    EXPECT_EQ(report["fromFrame"]["posted"], "no handler");
    EXPECT_EQ(report["fromFrame"]["taken"], false);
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
        TRY(app->create_window({ .label = "main",
            .url = app_page_url("nav.html"),
            .title = "nav",
            .size = { 640, 480 },
            .min_size = {},
            .centered = true,
            .document_start_scripts = {},
            .navigation_filter = filter,
            .download_handler = {},
            .page_load_handler = [&](std::string const& label, PageLoad const& load) {
                if (load.stage != PageLoadStage::Finished)
                    return;
                if (++finished_loads == 1) {
                    (void)app->evaluate_script(label, "location.href = 'parvel-app://localhost/forbidden.html';");
                    (void)app->evaluate_script(label, "setTimeout(() => document.getElementById('out').click(), 100);");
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

TEST_F(GtkFixture, HostilePageNeitherReadsTheTokenNorCrashesTheBridge)
{
    Json report;
    int forged = 0;
    app->set_command_handler([&](CommandCall& call) {
        if (call.name == "forged") {
            ++forged;
            call.responder.resolve(nullptr);
            return true;
        }
        if (call.name == "echo") {
            call.responder.resolve(call.args);
            return true;
        }
        if (took_report(call, report))
            return true;
        return false;
    });
    app->set_ready_handler([&]() -> Result<void> {
        TRY(app->add_capability({ .identifier = "hostile",
            .windows = { "main" },
            .app_pages = true,
            .remote_urls = {},
            .permissions = { "core:default" } }));
        return open("main", "hostile.html");
    });
    ASSERT_EQ(run_for_at_most(std::chrono::seconds(90)), 0) << "the page never reported";
    SCOPED_TRACE(report.dump());
    EXPECT_EQ(report["echo"], (Json { { "x", 1 } }));
    EXPECT_EQ(report["deep"], texts::arguments_unreadable("echo"));
    EXPECT_EQ(report["afterDeep"], (Json { { "y", 2 } }));
    EXPECT_GT(report["hooked"].get<int>(), 0) << "the page's hooks never ran";
    EXPECT_EQ(report["handler"], false) << "the page reaches the application's message handler";
    EXPECT_EQ(forged, 0) << "the page found the window's token";
}

TEST_F(GtkFixture, TopFrameLeavingGoesToTheOpenerOnceWithoutARequest)
{
    // As the consent window does: the filter hands the address on and queues closing its window.
    auto leave = [&](std::string const& label, NavigationRequest const& request) {
        if (is_app_local_url(request.url))
            return NavigationVerdict::Allow;
        app->post_to_main([this, label] { (void)app->destroy_window(label); });
        return NavigationVerdict::OpenInBrowser;
    };
    after_open = [&] {
        if (opened.size() == 2)
            app->post_to_main([this] { app->exit(0); });
    };
    app->set_ready_handler([&]() -> Result<void> {
        TRY(open("form", "post-away.html", leave));
        return open("cursor", "cursor-link.html", leave);
    });
    EXPECT_EQ(run_for_at_most(std::chrono::seconds(90)), 0) << "not every address reached the opener";
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened,
        (std::vector<std::string> {
            "cursor://anysphere.cursor-deeplink/mcp/install?name=x", elsewhere().origin() + "/spend?once=1" }));
    auto reached = elsewhere().requests();
    EXPECT_TRUE(reached.empty()) << "the other origin received: " << reached.front();
    EXPECT_FALSE(app->has_window("form"));
    EXPECT_FALSE(app->has_window("cursor"));
}

TEST_F(GtkFixture, SubFrameNavigationsAreToldFromTopFrameOnes)
{
    std::map<std::string, FrameKind> asked;
    auto filter = [&](std::string const& label, NavigationRequest const& request) {
        auto path = request.url.substr(request.url.rfind('/'));
        if (path.starts_with("/hook-from-")) {
            asked[path] = request.frame;
            if (path == "/hook-from-frame")
                (void)app->evaluate_script(label, "document.getElementById('hook').click();");
            else
                app->exit(0);
            return NavigationVerdict::Cancel;
        }
        return NavigationVerdict::Allow;
    };
    app->set_ready_handler([&] { return open("main", "frames-top.html", filter); });
    ASSERT_EQ(run_for_at_most(std::chrono::seconds(90)), 0);
    EXPECT_EQ(asked,
        (std::map<std::string, FrameKind> {
            { "/hook-from-frame", FrameKind::Sub }, { "/hook-from-top", FrameKind::Main } }));
}

namespace {

// Answers each `slow` call from a thread of its own after the time the page asked for, as from
// the blocking pool: its value is that time, or the error when it asked for one.
class LateAnswers {
public:
    void take(CommandCall& call)
    {
        auto after = std::chrono::milliseconds(call.args["ms"].get<int>());
        bool fail = call.args["fail"].get<bool>();
        m_threads.emplace_back(
            [this, after, fail, responder = std::move(call.responder)](std::stop_token stop) mutable {
                std::mutex mutex;
                std::condition_variable_any never;
                std::unique_lock lock(mutex);
                if (never.wait_for(lock, stop, after, [] { return false; }) || stop.stop_requested())
                    return;
                ++m_answered;
                if (fail)
                    responder.reject("家没有响应");
                else
                    responder.resolve(after.count());
            });
    }
    int answered() const { return m_answered.load(); }

private:
    std::atomic<int> m_answered { 0 };
    std::vector<std::jthread> m_threads;
};

}

TEST_F(GtkFixture, AnswersAfterLongCommandsReachThePageOrAClosedWindowSafely)
{
    // The window "gone" is closed while its calls wait.
    LateAnswers answerers;
    int gone_calls = 0;
    Json report;
    app->set_command_handler([&](CommandCall& call) {
        if (call.name == "slow") {
            answerers.take(call);
            if (call.window.label == "gone" && ++gone_calls == 2)
                app->post_to_main([this] { (void)app->destroy_window("gone"); });
            return true;
        }
        if (took_report(call, report))
            return true;
        return false;
    });
    app->set_ready_handler([&]() -> Result<void> {
        TRY(open("gone", "slow-closed.html"));
        return open("main", "slow.html");
    });
    ASSERT_EQ(run_for_at_most(std::chrono::seconds(120)), 0) << "the page never reported";
    SCOPED_TRACE(report.dump());
    EXPECT_FALSE(app->has_window("gone"));
    EXPECT_EQ(answerers.answered(), 12) << "the closed window's answers were not all given";
    auto const answers = report["answers"];
    int const after[] = { 1000, 6000, 12000, 13000, 25000 };
    ASSERT_EQ(answers.size(), 2 * std::size(after));
    for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i));
        bool fail = i % 2 == 1;
        EXPECT_EQ(answers[i]["ok"], !fail);
        EXPECT_EQ(answers[i]["value"], fail ? Json("家没有响应") : Json(after[i / 2]));
    }
}

TEST_F(GtkFixture, AnAnswerToAPageThatHasGoneNeverReachesTheNextPage)
{
    // The first page's call is answered while the next page of the window waits for its own first
    // call, which has the same number in that page; the old answer must not settle it.
    LateAnswers answerers;
    std::optional<Responder> own;
    Json report;
    app->set_command_handler([&](CommandCall& call) {
        if (call.name == "slow") {
            answerers.take(call);
            return true;
        }
        if (call.name == "own") {
            own.emplace(std::move(call.responder));
            return true;
        }
        if (took_report(call, report))
            return true;
        return false;
    });
    // Once the old answer was given, the next page's call is answered a little later.
    app->repeat_on_main(std::chrono::milliseconds(500), [&] {
        if (answerers.answered() == 0 || !own)
            return true;
        own->resolve("own");
        own.reset();
        return false;
    });
    app->set_ready_handler([&] { return open("main", "away-a.html"); });
    ASSERT_EQ(run_for_at_most(std::chrono::seconds(60)), 0) << "the page never reported";
    EXPECT_EQ(report["first"], (Json { { "ok", true }, { "value", "own" } }));
}

TEST_F(GtkFixture, AnswersOutlivingWebKitsMessageContextLeaveTheApplicationRunning)
{
    // Each round's late answer comes after WebKit let go of the context it read the call in and
    // read a later call in a fresh one: every answer reaches the page, and the application goes on.
    LateAnswers answerers;
    Json report;
    app->set_command_handler([&](CommandCall& call) {
        if (call.name == "slow") {
            answerers.take(call);
            return true;
        }
        if (took_report(call, report))
            return true;
        return false;
    });
    app->set_ready_handler([&] { return open("main", "outlived.html"); });
    ASSERT_EQ(run_for_at_most(std::chrono::seconds(120)), 0) << "the page never reported";
    SCOPED_TRACE(report.dump());
    Json expected = Json::array();
    for (bool fail : { false, true, false, true }) {
        expected.push_back({ { "ok", true }, { "value", 0 } });
        expected.push_back({ { "ok", !fail }, { "value", fail ? Json("家没有响应") : Json(12000) } });
    }
    EXPECT_EQ(report["answers"], expected);
}

TEST_F(GtkFixture, CallsAnsweredAtOnceAndLaterNeverBringTheApplicationDown)
{
    // A page calls back to back, each call answered at once on the main thread and then from
    // another thread, while a hundred calls come back over the same time, in a second platform
    // of the process, as when the window tests run in one process.
    for (int session = 0; session < 2; ++session) {
        SCOPED_TRACE("platform " + std::to_string(session + 1));
        if (session > 0)
            make_app();
        LateAnswers answerers;
        Json report;
        app->set_command_handler([&](CommandCall& call) {
            if (call.name == "slow") {
                answerers.take(call);
                return true;
            }
            if (call.name == "now") {
                call.responder.resolve(call.args);
                return true;
            }
            if (call.name == "later") {
                app->blocking_pool().run([args = call.args] { return args; },
                    [responder = std::move(call.responder)](
                        Result<Json> args) mutable { responder.resolve(args.release_value()); });
                return true;
            }
            if (took_report(call, report))
                return true;
            return false;
        });
        auto const seconds = session == 0 ? 1 : 10;
        app->set_ready_handler([&] { return open("main", "hammer.html?s=" + std::to_string(seconds)); });
        ASSERT_EQ(run_for_at_most(std::chrono::seconds(seconds + 60)), 0) << "the page never reported";
        SCOPED_TRACE(report.dump());
        EXPECT_GT(report["rounds"].get<int>(), 0);
        EXPECT_EQ(report["wrong"], 0);
        EXPECT_EQ(report["late"], 100);
    }
}

TEST_F(GtkFixture, CallsNearTheSizeLimitAreAnsweredOrRefusedNeverLeftWaiting)
{
    // A call whose message, with what the bridge adds to it, passes the limit is refused in the
    // page; one within it is answered.
    Json report;
    app->set_command_handler([&](CommandCall& call) {
        if (call.name == "echo") {
            call.responder.resolve(call.args);
            return true;
        }
        if (took_report(call, report))
            return true;
        return false;
    });
    app->set_ready_handler(
        [&] { return open("main", "near-limit.html?limit=" + std::to_string(bridge_message_limit)); });
    ASSERT_EQ(run_for_at_most(std::chrono::seconds(60)), 0) << "a call was left waiting";
    auto const invalid = Json(std::string(texts::bridge_message_invalid));
    EXPECT_EQ(report["answers"], (Json { bridge_message_limit - 400, invalid, invalid }));
}

TEST_F(GtkFixture, PageFloodingTheBridgeCostsOnlyItsOwnPage)
{
    // While one page hands 256 MiB to the bridge, another window's calls are answered at once.
    Json flood;
    int pings_while_flooding = 0;
    bool flooding = false;
    bool flood_over = false;
    int flooded = 0;
    Json pinged;
    app->set_command_handler([&](CommandCall& call) {
        if (call.name == "flood_start") {
            flooding = true;
        } else if (call.name == "flooded") {
            ++flooded;
        } else if (call.name == "flood_done") {
            flood = call.args;
            flooding = false;
            flood_over = true;
        } else if (call.name == "ping") {
            pings_while_flooding += flooding ? 1 : 0;
            call.responder.resolve(Json { { "stop", flood_over } });
            return true;
        } else if (call.name == "pinged") {
            pinged = call.args;
            app->exit(0);
        }
        call.responder.resolve(nullptr);
        return true;
    });
    app->set_ready_handler([&]() -> Result<void> {
        TRY(open("other", "ping.html"));
        return open("flood", "flood.html");
    });
    ASSERT_EQ(run_for_at_most(std::chrono::seconds(120)), 0) << "the pages never reported";
    SCOPED_TRACE(flood.dump());
    SCOPED_TRACE(pinged.dump());
    EXPECT_EQ(flood["handler"], false) << "the page reaches the application's message handler";
    EXPECT_EQ(flood["invoke"], std::string(texts::bridge_message_invalid));
    EXPECT_EQ(flood["taken"], false);
    EXPECT_EQ(flooded, 0);
    EXPECT_GT(pings_while_flooding, 0);
    EXPECT_LT(pinged["slowest"].get<int>(), 1000) << "another window waited while a page flooded the bridge";
    std::printf("256 MiB in the flooding page: as arguments %d ms, to the poster %d ms; the other window's slowest "
                "answer %d ms over %d calls\n",
        flood["invokeMs"].get<int>(), flood["posterMs"].get<int>(), pinged["slowest"].get<int>(), pings_while_flooding);
}

TEST_F(GtkFixture, CallsJustUnderTheSizeLimitCostOnlyTheirOwnPage)
{
    // One window times a quick command while it is quiet, then while another page sends 64 calls
    // of just under the size limit at once, as a home's page may, which the application refuses.
    constexpr int quiet_calls = 40;
    std::string phase = "quiet";
    int quiet_answered = 0;
    std::optional<Responder> quick_waits;
    bool stream_ready = false;
    Json stream;
    Json quick;
    auto start_when_ready = [&] {
        if (quick_waits && stream_ready) {
            quick_waits->resolve(nullptr);
            quick_waits.reset();
        }
    };
    app->set_command_handler([&](CommandCall& call) {
        if (call.name == "quick_ready") {
            quick_waits.emplace(std::move(call.responder));
            start_when_ready();
        } else if (call.name == "stream_ready") {
            stream_ready = true;
            call.responder.resolve(nullptr);
            start_when_ready();
        } else if (call.name == "quick") {
            call.responder.resolve(phase);
            if (phase == "quiet" && ++quiet_answered == quiet_calls) {
                phase = "streaming";
                (void)app->evaluate_script("stream", "window.startStream();");
            }
        } else if (call.name == "stream_done") {
            stream = call.args;
            phase = "over";
            call.responder.resolve(nullptr);
        } else if (call.name == "quick_report") {
            quick = call.args;
            call.responder.resolve(nullptr);
            app->exit(0);
        } else {
            return false;
        }
        return true;
    });
    // As a window check refuses a home's page: where the call is read.
    app->set_command_reader([](CommandCall& call) -> std::function<void()> {
        if (call.name == "streamed")
            call.responder.reject("refused");
        return {};
    });
    app->set_ready_handler([&]() -> Result<void> {
        TRY(open("quick", "quick.html"));
        return open("stream", "stream.html?count=64&limit=" + std::to_string(bridge_message_limit));
    });
    ASSERT_EQ(run_for_at_most(std::chrono::seconds(150)), 0) << "the pages never reported";
    ASSERT_EQ(stream["answers"], Json(std::vector<std::string>(64, "refused")));
    // The time within which the given share of the calls were answered.
    auto const within = [](Json const& times, double share) {
        std::vector<double> sorted;
        for (auto const& ms : times)
            sorted.push_back(ms.get<double>());
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0.0 : sorted[static_cast<std::size_t>(share * static_cast<double>(sorted.size() - 1))];
    };
    auto const quiet = within(quick["quiet"], 0.9);
    auto const streaming = within(quick["streaming"], 0.9);
    auto const slowest = within(quick["streaming"], 1.0);
    std::printf("64 calls just under the limit answered in %.0f ms; the other window's quick call: 9 in 10 within "
                "%.1f ms quiet (%zu calls), within %.1f ms meanwhile (%zu calls, the slowest %.1f ms)\n",
        stream["ms"].get<double>(), quiet, quick["quiet"].size(), streaming, quick["streaming"].size(), slowest);
    ASSERT_EQ(quick["quiet"].size(), std::size_t(quiet_calls));
    ASSERT_FALSE(quick["streaming"].empty()) << "the stream was over before the other window called";
    EXPECT_LT(slowest, 1000.0) << "another window waited while a page streamed calls";
    // Each of the stream's calls still costs the main thread what WebKit takes to hand it over,
    // which one of the other window's calls may meet now and then; nine in ten are answered
    // within a few times their quiet time, and a frame more for a machine running other tests.
    EXPECT_LT(streaming, 4 * quiet + 20.0) << "another window waited while a page streamed calls";
}

TEST_F(GtkFixture, APageSendingMoreThanTheBridgeLetsWaitWaitsForItsOwnAnswers)
{
    // Six calls of a third of the bound each, sent at once: the application answers each a
    // little after it came, and never sees more of the page's calls waiting than the bound holds.
    constexpr std::size_t size = bridge_waiting_limit / 3 - 1024;
    std::deque<Responder> waiting;
    std::size_t most_waiting = 0;
    Json report;
    app->set_command_handler([&](CommandCall& call) {
        if (call.name == "held") {
            waiting.push_back(std::move(call.responder));
            most_waiting = std::max(most_waiting, waiting.size());
            return true;
        }
        return took_report(call, report);
    });
    app->repeat_on_main(std::chrono::milliseconds(200), [&] {
        if (!waiting.empty()) {
            waiting.front().resolve(nullptr);
            waiting.pop_front();
        }
        return true;
    });
    app->set_ready_handler([&] { return open("main", "held.html?count=6&size=" + std::to_string(size)); });
    ASSERT_EQ(run_for_at_most(std::chrono::seconds(60)), 0) << "the page never reported";
    EXPECT_EQ(report["order"], (Json { 0, 1, 2, 3, 4, 5 }));
    EXPECT_LE(most_waiting, 3u);
}

TEST_F(GtkFixture, AppPagesAreServedOnlyToWindowsShowingAppPages)
{
    // A home's page tries to load the application's script and to read it.
    RecordingServer home(R"(<!doctype html><script>
const script = document.createElement("script");
const loaded = new Promise((resolve) => { script.onload = () => resolve(true); script.onerror = () => resolve(false); });
script.src = "parvel-app://localhost/leak.js";
document.head.appendChild(script);
const read = fetch("parvel-app://localhost/leak.js").then((response) => response.text(), () => null);
Promise.all([loaded, read]).then(([loaded, text]) => window.__parvelBridge.invoke("report", { loaded, read: text, leaked: window.leaked === true }));
</script>)");
    Json report;
    bool served = false;
    app->set_command_handler([&](CommandCall& call) {
        call.responder.resolve(nullptr);
        if (call.name == "report") {
            report = call.args;
            // The same window, back on an app page, is served again.
            (void)app->navigate("main", app_page_url("served.html"));
        } else if (call.name == "served") {
            served = true;
            app->exit(0);
        }
        return true;
    });
    app->set_ready_handler([&] {
        return app->create_window({ .label = "main",
            .url = home.origin() + "/",
            .title = "home",
            .size = { 640, 480 },
            .min_size = {},
            .centered = true,
            .document_start_scripts = {},
            .navigation_filter = {},
            .download_handler = {},
            .page_load_handler = {} });
    });
    ASSERT_EQ(run_for_at_most(std::chrono::seconds(90)), 0) << "the app page was not served after the home's page";
    SCOPED_TRACE(report.dump());
    EXPECT_EQ(report["loaded"], false);
    EXPECT_EQ(report["read"], nullptr);
    EXPECT_EQ(report["leaked"], false);
    EXPECT_TRUE(served);
}

namespace {

// The web processes WebKit started for this process's views.
std::vector<pid_t> own_web_processes()
{
    std::vector<pid_t> found;
    for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
        auto pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream status(entry.path() / "status");
        std::string line;
        bool web_process = false;
        bool ours = false;
        while (std::getline(status, line)) {
            if (line.starts_with("Name:"))
                web_process = line.find("WebKitWebProc") != std::string::npos;
            else if (line.starts_with("PPid:"))
                ours = std::stoi(line.substr(5)) == getpid();
        }
        if (web_process && ours)
            found.push_back(std::stoi(pid));
    }
    return found;
}

}

TEST_F(GtkFixture, WindowsLoadAgainWhenTheirWebProcessIsKilled)
{
    RecordingServer home("<!doctype html><title>home</title>");
    std::map<std::string, int> finished;
    std::vector<pid_t> killed;
    auto on_load = [&](std::string const&, PageLoad const& load) {
        if (load.stage != PageLoadStage::Finished)
            return;
        auto is_live = load.url.starts_with(home.origin());
        ++finished[is_live ? "live" : "welcome"];
        if (finished["live"] == 1 && finished["welcome"] == 1 && killed.empty()) {
            killed = own_web_processes();
            for (auto pid : killed)
                kill(pid, SIGKILL);
        }
        if (finished["live"] == 2 && finished["welcome"] == 2)
            app->exit(0);
    };
    auto window = [&](std::string label, std::string url) {
        return app->create_window({ .label = std::move(label),
            .url = std::move(url),
            .title = "test",
            .size = { 640, 480 },
            .min_size = {},
            .centered = true,
            .document_start_scripts = {},
            .navigation_filter = {},
            .download_handler = {},
            .page_load_handler = on_load });
    };
    app->set_ready_handler([&]() -> Result<void> {
        TRY(window("live", home.origin() + "/"));
        return window("welcome", app_page_url("served.html"));
    });
    app->set_command_handler([&](CommandCall& call) {
        call.responder.resolve(nullptr);
        return true;
    });
    ASSERT_EQ(run_for_at_most(std::chrono::seconds(90)), 0)
        << "a window stayed blank: " << finished["live"] << " and " << finished["welcome"] << " loads";
    EXPECT_FALSE(killed.empty()) << "no web process found";
    EXPECT_EQ(app->window_url("live").value(), home.origin() + "/");
    EXPECT_EQ(app->window_url("welcome").value(), app_page_url("served.html"));
}

namespace {

// Calls `on_ended` each time the web process of the one web view on the screen ends, after the
// platform has heard of it.
void watch_web_process(std::function<void()> on_ended)
{
    auto* held = new std::function<void()>(std::move(on_ended));
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        auto* child = GTK_IS_BIN(item->data) ? gtk_bin_get_child(GTK_BIN(item->data)) : nullptr;
        if (child && WEBKIT_IS_WEB_VIEW(child)) {
            g_signal_connect_data(
                child, "web-process-terminated",
                G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                    (*static_cast<std::function<void()>*>(data))();
                }),
                held, +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                G_CONNECT_DEFAULT);
            held = nullptr;
            break;
        }
    }
    g_list_free(windows);
    delete held;
}

}

TEST_F(GtkFixture, AWindowWhoseWebProcessEndedTooOftenLoadsAgainWhenShown)
{
    // Each load ends in the web process being killed: the first three deaths load the page again
    // by themselves, the fourth and fifth leave the window blank until it is shown, as the menu
    // shows it, and each showing loads it again.
    RecordingServer home("<!doctype html><title>home</title>");
    int loads = 0;
    int deaths = 0;
    int shows = 0;
    std::vector<int> shows_before_load;
    app->set_ready_handler([&]() -> Result<void> {
        TRY(app->create_window({ .label = "live",
            .url = home.origin() + "/",
            .title = "test",
            .size = { 640, 480 },
            .min_size = {},
            .centered = true,
            .document_start_scripts = {},
            .navigation_filter = {},
            .download_handler = {},
            .page_load_handler = [&](std::string const&, PageLoad const& load) {
                if (load.stage != PageLoadStage::Finished)
                    return;
                shows_before_load.push_back(shows);
                if (++loads == 6) {
                    app->exit(0);
                    return;
                }
                for (auto pid : own_web_processes())
                    kill(pid, SIGKILL);
            } }));
        watch_web_process([&] {
            if (++deaths < 4)
                return;
            // The window is blank now; the person opens it from the menu.
            app->post_to_main([&] {
                ++shows;
                (void)app->show_window("live");
                (void)app->focus_window("live");
            });
        });
        return {};
    });
    ASSERT_EQ(run_for_at_most(std::chrono::seconds(90)), 0)
        << "the window stayed blank after " << deaths << " deaths, " << loads << " loads and " << shows << " shows";
    EXPECT_EQ(deaths, 5);
    // The fifth and sixth loads came from showing the window, none before.
    EXPECT_EQ(shows_before_load, (std::vector<int> { 0, 0, 0, 0, 1, 2 }));
}

TEST_F(GtkFixture, TimersTickOnTheMainThreadUntilTheyAnswerFalse)
{
    int ticks = 0;
    bool always_on_main = true;
    app->repeat_on_main(std::chrono::milliseconds(10), [&] {
        always_on_main = always_on_main && app->is_main_thread();
        return ++ticks < 3;
    });
    // A second timer of the same interval, started from another thread, ends the loop a few of its
    // own ticks after the first one answered false: had that one gone on, it would have ticked again.
    int ticks_after = 0;
    std::thread([&] {
        app->repeat_on_main(std::chrono::milliseconds(10), [&] {
            if (ticks >= 3 && ++ticks_after == 5)
                app->exit(0);
            return ticks_after < 5;
        });
    }).join();
    EXPECT_EQ(run_for_at_most(std::chrono::seconds(60)), 0);
    EXPECT_EQ(ticks, 3);
    EXPECT_TRUE(always_on_main);
}
