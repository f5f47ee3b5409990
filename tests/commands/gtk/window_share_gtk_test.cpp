#include "commands/dispatcher.h"
#include "commands/platform_bridge.h"
#include "platform/app_url.h"
#include "platform/gtk/gtk_platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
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
    // A loop still running after the limit ends with 99.
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!ended.wait_for(lock, 120s, [&] { return done; }))
            app.exit(99);
    });
    int code = app.run();
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    ended.notify_all();
    watchdog.join();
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
