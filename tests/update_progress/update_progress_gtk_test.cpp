// The progress window on the real GTK platform with the embedded page: what a person sees at
// each step, read back from the page through the bridge.
#include "config/embedded_assets.h"
#include "platform/gtk/gtk_platform.h"
#include "update_progress/update_progress.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace update_progress;
using Json = nlohmann::json;

namespace {

// Reads the page's state into one "report" command.
constexpr char const* read_page = R"JS(
(() => {
  const $ = (id) => document.getElementById(id);
  window.__parvelBridge.invoke("report", {
    product: $("product").textContent,
    heading: $("heading").textContent,
    detail: $("detail").textContent,
    percent: $("percent").hidden ? null : $("percent").textContent,
    indeterminate: $("bar").classList.contains("indeterminate"),
    valuetext: $("bar").getAttribute("aria-valuetext"),
    steps: [...document.querySelectorAll("#steps li")].map((li) => li.getAttribute("aria-current") === "step" ? "current" : li.classList.contains("complete") ? "done" : "todo"),
  });
})();)JS";

// Builds a script that sets the page's snapshot global and fires its update event, so the test can
// hand the page snapshots that the tracker itself would never send.
std::string snapshot_script(Json snapshot)
{
    return "window.__parvelUpdateProgress=" + snapshot.dump()
        + ";window.dispatchEvent(new Event('parvel-update-progress'));";
}

// Collects "report" payloads that arrive on the GTK main thread and lets the driver thread wait
// for them; add and next run on different threads, which is why the mutex and condition variable
// guard the list.
class Reports {
public:
    void add(Json value)
    {
        std::lock_guard lock(m_mutex);
        m_values.push_back(std::move(value));
        m_changed.notify_all();
    }
    // The next report after `seen` reports, waiting at most 20 s.
    std::optional<Json> next(std::size_t seen)
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_values.size() > seen; }))
            return std::nullopt;
        return m_values[seen];
    }
    std::size_t size()
    {
        std::lock_guard lock(m_mutex);
        return m_values.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Json> m_values;
};

}

TEST(UpdateProgressWindow, ShowsPhasesAndBytesAndCannotBeClosed)
{
    // The real GTK platform needs an X display; without one the test is skipped rather than
    // failed.
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no display: run under xvfb-run";
    // Embedded assets serve the app pages, there is no single-instance lock, and the URL opener
    // does nothing, so the progress page loads as it does in the application.
    platform::GtkPlatform platform(platform::GtkPlatformOptions {
        .application_id = "com.lumaq.parvel.updateprogresstest",
        .single_instance = false,
        .website_data_dir = {},
        .app_resources = [](std::string_view path) -> std::optional<platform::AppResource> {
            auto answer = config::serve_embedded_asset(path);
            if (!answer)
                return std::nullopt;
            return platform::AppResource {
                .body = answer->body, .media_type = answer->media_type, .headers = answer->headers
            };
        },
        .exit_on_sigterm = false,
        .url_opener = [](std::string const&) -> Result<void> { return {}; },
        .arguments = {},
    });
    Reports reports;
    // The page's read script invokes "report"; any other command returns false so it is not
    // claimed here, and resolving with null answers the page's invoke.
    platform.set_command_handler([&](platform::CommandCall& call) {
        if (call.name != "report")
            return false;
        reports.add(call.args);
        call.responder.resolve(nullptr);
        return true;
    });

    // One named reading of the page, in the order the driver took them; the names pair up with the
    // expected table at the end.
    struct Seen {
        std::string name;
        Json page;
    };
    // These are written on the driver thread and read only after run has returned and the driver
    // has been joined, so they need no lock.
    std::vector<Seen> seen;
    bool visible_after_load = false;
    bool kept_after_close = false;
    bool gone_after_release = false;
    std::thread driver;
    // The driver runs on its own thread so that it can block on main-thread calls and on reports
    // while the main loop keeps dispatching both.
    platform.set_ready_handler([&]() -> Result<void> {
        driver = std::thread([&] {
            // Every byte count is pushed at once: what the page shows is this test's matter, the
            // throttle another's.
            auto tracker = UpdateProgress::start(platform, "0.3.21", { .push_interval = std::chrono::milliseconds(0) });
            auto const label = tracker->label();
            // Each platform call is posted to the main thread and waited for up to 20 s; the
            // result is checked only where a value is needed.
            auto on_main = [&](auto fn) { return platform.post_to_main_and_wait(fn, std::chrono::seconds(20)); };
            // The report count is taken before the script is evaluated, so next waits for this
            // read's answer and not an earlier one; a read with no answer records a null page,
            // which fails the final comparison instead of blocking.
            auto read = [&](std::string name) {
                auto before = reports.size();
                (void)on_main([&] { (void)platform.evaluate_script(label, read_page); });
                auto page = reports.next(before);
                seen.push_back({ std::move(name), page.value_or(Json()) });
            };
            // Polls every 20 ms for up to 30 s until the window exists and is visible; if it never
            // shows, visible_after_load stays false and the reads still go on.
            auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < deadline) {
                auto visible
                    = on_main([&] { return platform.has_window(label) && platform.is_window_visible(label).value(); });
                if (!visible.is_error() && visible.value()) {
                    visible_after_load = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // The module may still be starting when the window appears: wait for its first picture.
            auto const first_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // Readings whose heading is still "正在准备更新" come before the module's first picture;
            // they are dropped and retried every 50 ms, and if 10 s pass without a change no
            // "first" entry is kept and the size check fails.
            do {
                read("first");
                if (seen.back().page.value("heading", "") != "正在准备更新")
                    break;
                seen.pop_back();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            } while (std::chrono::steady_clock::now() < first_by);
            // 1234567 of 10000000 bytes: the expected table has 12% and "1.2 MB / 10 MB".
            tracker->report_bytes(1234567, true, 10000000);
            read("bytes with a total");
            // 1.5 GB received beyond the 10 MB total, with no total given: the earlier total no
            // longer holds, so the bar turns indeterminate and only the amount is shown.
            tracker->report_bytes(1500000000, false, 0);
            read("bytes beyond the total");
            // Injected snapshots bypass the tracker to test the page's own rules: fewer bytes,
            // another version, a repeat and an earlier phase must all leave the page as it was.
            auto inject = [&](Json snapshot) {
                (void)on_main([&] { (void)platform.evaluate_script(label, snapshot_script(snapshot)); });
            };
            inject({ { "version", "0.3.21" }, { "phase", "downloading" }, { "received", 999 }, { "total", nullptr } });
            read("fewer bytes are refused");
            inject(
                { { "version", "0.4.0" }, { "phase", "verifying" }, { "received", 1500000001 }, { "total", nullptr } });
            read("another version is refused");
            inject({ { "version", "0.3.21" }, { "phase", "downloading" }, { "received", 1500000000 },
                { "total", nullptr } });
            read("the same snapshot again");
            tracker->set_phase(UpdatePhase::Verifying);
            read("verifying");
            inject({ { "version", "0.3.21" }, { "phase", "downloading" }, { "received", 1500000001 },
                { "total", 2000000000 } });
            read("an earlier phase is refused");
            (void)on_main([&] { (void)platform.close_window(label); });
            auto kept = on_main([&] { return platform.has_window(label); });
            kept_after_close = !kept.is_error() && kept.value();
            tracker->set_phase(UpdatePhase::Installing);
            read("installing");
            tracker->set_phase(UpdatePhase::Restarting);
            read("restarting");
            // Releasing the tracker is what removes the window; the removal happens on the main
            // thread, so the loop polls for up to 10 s.
            tracker.reset();
            auto const gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!gone_after_release && std::chrono::steady_clock::now() < gone_by) {
                auto still = on_main([&] { return platform.has_window(label); });
                gone_after_release = !still.is_error() && !still.value();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // Ends the main loop so that run returns 0 and the driver can be joined.
            platform.exit(0);
        });
        return {};
    });
    EXPECT_EQ(platform.run(), 0);
    driver.join();

    EXPECT_TRUE(visible_after_load);
    EXPECT_TRUE(kept_after_close) << "the user cannot close the progress window";
    EXPECT_TRUE(gone_after_release);
    auto steps = [](char const* a, char const* b, char const* c, char const* d) { return Json::array({ a, b, c, d }); };
    // The page expected after bytes beyond the total and after each refused or repeated injected
    // snapshot, since none of them may change it.
    Json const downloading_bytes = { { "product", "Parvel 0.3.21" }, { "heading", "正在下载更新" },
        { "detail", "已下载 1.5 GB" }, { "percent", nullptr }, { "indeterminate", true },
        { "valuetext", "已下载 1.5 GB" }, { "steps", steps("current", "todo", "todo", "todo") } };
    Json const verifying = { { "product", "Parvel 0.3.21" }, { "heading", "正在验证更新" },
        { "detail", "正在检查安装包和版本签名…" }, { "percent", nullptr }, { "indeterminate", true },
        { "valuetext", nullptr }, { "steps", steps("done", "current", "todo", "todo") } };
    std::vector<std::pair<std::string, Json>> const expected = {
        { "first",
            { { "product", "Parvel 0.3.21" }, { "heading", "正在下载更新" }, { "detail", "正在连接更新服务…" },
                { "percent", nullptr }, { "indeterminate", true }, { "valuetext", nullptr },
                { "steps", steps("current", "todo", "todo", "todo") } } },
        { "bytes with a total",
            { { "product", "Parvel 0.3.21" }, { "heading", "正在下载更新" }, { "detail", "1.2 MB / 10 MB" },
                { "percent", "12%" }, { "indeterminate", false }, { "valuetext", "已下载 1.2 MB，共 10 MB" },
                { "steps", steps("current", "todo", "todo", "todo") } } },
        { "bytes beyond the total", downloading_bytes },
        { "fewer bytes are refused", downloading_bytes },
        { "another version is refused", downloading_bytes },
        { "the same snapshot again", downloading_bytes },
        { "verifying", verifying },
        { "an earlier phase is refused", verifying },
        { "installing",
            { { "product", "Parvel 0.3.21" }, { "heading", "正在安装更新" },
                { "detail", "安装完成后会自动重启 Parvel。" }, { "percent", nullptr }, { "indeterminate", true },
                { "valuetext", nullptr }, { "steps", steps("done", "done", "current", "todo") } } },
        { "restarting",
            { { "product", "Parvel 0.3.21" }, { "heading", "正在重启 Parvel" }, { "detail", "正在打开新版本…" },
                { "percent", nullptr }, { "indeterminate", true }, { "valuetext", nullptr },
                { "steps", steps("done", "done", "done", "current") } } },
    };
    // A missing or extra reading would shift every later entry, so the count is asserted before
    // the step-by-step comparison.
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(seen[i].page, expected[i].second) << seen[i].page.dump();
    }
}
