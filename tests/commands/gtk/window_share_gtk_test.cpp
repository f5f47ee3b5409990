#include "commands/dispatcher.h"
#include "commands/platform_bridge.h"
#include "platform/app_url.h"
#include "platform/gtk/gtk_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using platform::Json;

namespace {

std::optional<platform::AppResource> page(std::string_view path)
{
    auto html = [](std::string_view script) {
        return platform::AppResource { .body = "<!doctype html><script src=\"" + std::string(script) + "\"></script>",
            .media_type = "text/html",
            .headers = {} };
    };
    auto js = [](std::string body) {
        return platform::AppResource { .body = std::move(body), .media_type = "text/javascript", .headers = {} };
    };
    static std::map<std::string, platform::AppResource> const pages = {
        // A window that asks for a slow command two hundred times at once.
        { "/slow.html", html("/slow.js") },
        { "/slow.js",
            js("for (let i = 0; i < 200; i++) window.__parvelBridge.invoke('slow_list', {}).catch(() => {});") },
        { "/fast.html", html("/fast.js") },
        { "/fast.js", js("window.__parvelBridge.invoke('fast_ready', {});") },
        // The first document asks for 40 slow calls and says so; the next one (after the
        // application reloaded it) times its first call, then asks for 40 again and says so.
        { "/reloaded.html", html("/reloaded.js") },
        { "/reloaded.js", js(R"JS(
(async () => {
  const b = window.__parvelBridge;
  const many = () => { for (let i = 0; i < 40; i++) b.invoke("slow_call", {}).catch(() => {}); };
  if (location.hash === "#again") {
    const started = performance.now();
    await b.invoke("slow_call", {});
    await b.invoke("first_answered", { ms: performance.now() - started });
  }
  many();
  b.invoke("sent", {});
})();
)JS") },
    };
    auto it = pages.find(std::string(path));
    return it == pages.end() ? std::nullopt : std::optional(it->second);
}

// The slow bodies: each waits until it is let go (or the test has long failed).
class SlowBodies {
public:
    commands::BlockingWork work()
    {
        return [this]() -> Result<Json> {
            std::unique_lock lock(m_mutex);
            ++m_started;
            m_changed.wait_for(lock, 60s, [&] { return m_released; });
            ++m_ended;
            return Json::object();
        };
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    int started()
    {
        std::lock_guard lock(m_mutex);
        return m_started;
    }
    int ended()
    {
        std::lock_guard lock(m_mutex);
        return m_ended;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_released = false;
    int m_started = 0;
    int m_ended = 0;
};

// Runs the loop; one still running after `limit` ends with 99.
int run_within(platform::GtkPlatform& app, std::chrono::seconds limit)
{
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!ended.wait_for(lock, limit, [&] { return done; }))
            app.exit(99);
    });
    int code = app.run();
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    ended.notify_all();
    watchdog.join();
    return code;
}

}

TEST(WindowShare, AnotherWindowsCommandAnswersAtOnceWhileOneWindowHasManySlowCallsPending)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no display: window tests run under xvfb-run";
    platform::GtkPlatform app({
        .application_id = "com.lumaq.parvel.windowsharetest",
        .single_instance = false,
        .website_data_dir = {},
        .app_resources = page,
        .exit_on_sigterm = false,
    });
    SlowBodies slow;
    std::atomic<int> fast_bodies { 0 };
    auto allow = [](commands::CallingWindow const&) -> Result<void> { return {}; };
    std::vector<commands::CommandDefinition> table;
    table.push_back({ .name = "slow_list",
        .check = allow,
        .async_prepare
        = [&](commands::CommandInput const&) -> Result<commands::BlockingWork> { return slow.work(); } });
    table.push_back({ .name = "fast_status",
        .check = allow,
        .async_prepare = [&](commands::CommandInput const&) -> Result<commands::BlockingWork> {
            return commands::BlockingWork([&]() -> Result<Json> {
                ++fast_bodies;
                return Json { { "state", "on" } };
            });
        } });
    commands::BusyFlags busy;
    commands::Dispatcher dispatcher(std::move(table), busy, commands::platform_blocking_runner(app));

    // Once the slow window's calls are all in and its share runs, the fast window asks, twice:
    // with the slow window there, and after it closed and its slow calls were let go.
    std::optional<Json> with_slow_calls;
    std::optional<Json> after_close;
    bool fast_ready = false;
    int slow_started_at_close = 0;
    auto measure = [&](std::string const& tag) {
        (void)app.evaluate_script("fast",
            "(async () => { const started = performance.now(); const answer = await "
            "window.__parvelBridge.invoke('fast_status', {}); window.__parvelBridge.invoke('fast_report', { tag: '"
                + tag + "', ms: performance.now() - started, answer }); })();");
    };
    app.set_command_handler([&](platform::CommandCall& call) {
        if (call.name == "fast_ready") {
            fast_ready = true;
            call.responder.resolve(nullptr);
            return true;
        }
        if (call.name == "fast_report") {
            call.responder.resolve(nullptr);
            if (call.args["tag"] == "with") {
                with_slow_calls = call.args;
                slow_started_at_close = slow.started();
                (void)app.destroy_window("slow");
                slow.release();
            } else {
                after_close = call.args;
                app.exit(0);
            }
            return true;
        }
        return dispatcher.invoke(call);
    });
    bool asked = false;
    app.repeat_on_main(10ms, [&] {
        if (!asked && fast_ready && slow.started() >= 8) {
            asked = true;
            measure("with");
        }
        if (with_slow_calls && slow.ended() == slow_started_at_close) {
            measure("after");
            return false;
        }
        return true;
    });
    app.set_ready_handler([&]() -> Result<void> {
        for (auto const* label : { "slow", "fast" }) {
            TRY(app.create_window({ .label = label,
                .url = platform::app_page_url(std::string(label) + ".html"),
                .title = label,
                .size = { 400, 300 } }));
        }
        return {};
    });
    int code = run_within(app, 120s);
    slow.release();
    ASSERT_EQ(code, 0) << "the fast window was not answered; slow bodies running: " << slow.started();
    ASSERT_TRUE(with_slow_calls && after_close);
    SCOPED_TRACE(with_slow_calls->dump());
    EXPECT_EQ((*with_slow_calls)["answer"], (Json { { "state", "on" } }));
    EXPECT_LT((*with_slow_calls)["ms"].get<double>(), 1000.0);
    EXPECT_EQ(fast_bodies.load(), 2);
    // The slow window had its share running, and nothing more started once it was gone.
    EXPECT_GE(slow_started_at_close, 1);
    EXPECT_LT(slow_started_at_close, 200);
    EXPECT_EQ(slow.started(), slow_started_at_close) << "queued calls of a closed window ran";
}

TEST(WindowShare, AReloadedPageNeverWaitsBehindItsPredecessorsCalls)
{
    // Each slow call takes `slow`. The first document leaves 40 of them: its share runs eight and
    // the rest wait, when it reloads. The next document's first call waits at most for one of
    // those eight to end, then runs: about the time of one call, not of five more rounds. Then the
    // new document leaves 40 and its window closes. Each time the calls that had not started are
    // dropped with one line for the lot.
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no display: window tests run under xvfb-run";
    constexpr auto slow = 2s;
    platform::GtkPlatform app({
        .application_id = "com.lumaq.parvel.windowsharetest",
        .single_instance = false,
        .website_data_dir = {},
        .app_resources = page,
        .exit_on_sigterm = false,
    });
    std::atomic<int> started { 0 };
    auto allow = [](commands::CallingWindow const&) -> Result<void> { return {}; };
    std::vector<commands::CommandDefinition> table;
    table.push_back({ .name = "slow_call",
        .check = allow,
        .async_prepare = [&](commands::CommandInput const&) -> Result<commands::BlockingWork> {
            return commands::BlockingWork([&]() -> Result<Json> {
                ++started;
                std::this_thread::sleep_for(slow);
                return Json::object();
            });
        } });
    commands::BusyFlags busy;
    auto dispatcher
        = std::make_shared<commands::Dispatcher>(std::move(table), busy, commands::platform_blocking_runner(app));
    app.set_command_reader([dispatcher](platform::CommandCall& call) { return dispatcher->read(call); });

    int sent = 0;
    std::optional<double> first_ms;
    int started_at_reload = 0;
    int started_at_first = 0;
    app.set_command_handler([&](platform::CommandCall& call) {
        if (call.name == "sent") {
            call.responder.resolve(nullptr);
            ++sent;
            return true;
        }
        if (call.name == "first_answered") {
            first_ms = call.args["ms"].get<double>();
            started_at_first = started.load();
            call.responder.resolve(nullptr);
            return true;
        }
        return false;
    });
    // Once a document's share runs, the first one is reloaded and the window of the second closes.
    testing::internal::CaptureStderr();
    app.repeat_on_main(10ms, [&] {
        if (sent == 1 && started_at_reload == 0 && started.load() >= 8) {
            started_at_reload = started.load();
            (void)app.evaluate_script("reloaded", "location.hash = 'again'; location.reload();");
        }
        if (sent == 2 && first_ms && started.load() >= started_at_first + 8) {
            (void)app.destroy_window("reloaded");
            app.exit(0);
            return false;
        }
        return true;
    });
    app.set_ready_handler([&]() -> Result<void> {
        return app.create_window({ .label = "reloaded",
            .url = platform::app_page_url("reloaded.html"),
            .title = "reloaded",
            .size = { 400, 300 } });
    });
    int code = run_within(app, 120s);
    auto const log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(code, 0) << "the reloaded page's calls were not answered; slow bodies started: " << started.load();
    ASSERT_TRUE(first_ms);
    std::printf("the reloaded page's first call answered in %.0f ms (one call takes %lld ms)\n", *first_ms,
        static_cast<long long>(std::chrono::milliseconds(slow).count()));
    auto const one_call = std::chrono::duration<double, std::milli>(slow).count();
    EXPECT_LT(*first_ms, 2.5 * one_call);
    // The first document's calls that had not started never ran.
    EXPECT_LT(started_at_first, 40);
    std::vector<std::string> dropped;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("dropped") != std::string::npos)
            dropped.push_back(line);
    }
    EXPECT_EQ(dropped.size(), 2u) << log;
}
