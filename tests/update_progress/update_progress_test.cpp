/*
 * Drives UpdateProgress on the headless platform, where pump runs queued main-thread work and page
 * loads and close requests are fired by hand. The tests cover how the window is made and removed,
 * the rules that fold byte reports and phases into one snapshot, how often snapshots are pushed as
 * scripts to a ready page, and which navigations the window allows. Expected pushes are spelled
 * out with script_of and compared as exact strings.
 */
#include "platform/app_url.h"
#include "platform/headless/headless_platform.h"
#include "update_progress/update_progress.h"

#include <gtest/gtest.h>

#include <thread>

using namespace update_progress;

namespace {

// The exact script a push, or the window's initial script, must equal; a missing total is written
// as JSON null.
std::string script_of(
    std::string const& version, char const* phase, std::uint64_t received, std::optional<std::uint64_t> total)
{
    return "window.__parvelUpdateProgress={\"version\":\"" + version + "\",\"phase\":\"" + phase
        + "\",\"received\":" + std::to_string(received) + ",\"total\":" + (total ? std::to_string(*total) : "null")
        + "};window.dispatchEvent(new Event('parvel-update-progress'));";
}

// pushed pumps first, then returns every script the window has evaluated so far, or none once the
// window is gone; load fires a load stage, by default for the progress page's own URL, and pumps.
struct ProgressWindow {
    platform::HeadlessPlatform platform;

    std::vector<std::string> pushed(std::string const& label)
    {
        platform.pump();
        auto const* window = platform.window(label);
        return window ? window->evaluated_scripts : std::vector<std::string> {};
    }
    void load(std::string const& label, platform::PageLoadStage stage,
        std::string url = platform::app_page_url("update-progress.html"))
    {
        platform.fire_page_load(label, url, stage);
        platform.pump();
    }
};

}

TEST(UpdateProgress, WindowIsMadeHiddenUnclosableAndShownOnceLoaded)
{
    ProgressWindow w;
    // Labels count up with each start on the same platform, so the second tracker gets
    // "update-progress-1".
    auto first = UpdateProgress::start(w.platform, "0.3.21");
    auto second = UpdateProgress::start(w.platform, "0.3.21");
    EXPECT_EQ(first->label(), "update-progress-0");
    EXPECT_EQ(second->label(), "update-progress-1");
    // Released before pump ran its window task: that task makes no window for it.
    second.reset();
    w.platform.pump();
    EXPECT_EQ(w.platform.window("update-progress-1"), nullptr) << "released before its window task ran: no window";

    auto const* window = w.platform.window("update-progress-0");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->options.url, "parvel-app://localhost/update-progress.html");
    EXPECT_EQ(window->title, "Parvel 更新");
    EXPECT_EQ(window->size, (platform::Size { 480, 282 }));
    EXPECT_EQ(window->min_size, (platform::Size { 350, 245 }));
    EXPECT_EQ(window->centred, 1);
    EXPECT_FALSE(window->visible);
    // The initial script carries the starting snapshot: downloading, 0 bytes, no total.
    EXPECT_EQ(window->scripts.back(), script_of("0.3.21", "downloading", 0, std::nullopt));

    w.platform.fire_close_request("update-progress-0");
    w.platform.pump();
    ASSERT_NE(w.platform.window("update-progress-0"), nullptr) << "the user cannot close it";

    // Reports before the page is ready wait; the first finished load shows the latest.
    first->report_bytes(10, true, 100);
    // A report made before any finished load is not pushed; it waits.
    EXPECT_TRUE(w.pushed("update-progress-0").empty());
    w.load("update-progress-0", platform::PageLoadStage::Started);
    w.load("update-progress-0", platform::PageLoadStage::Finished);
    EXPECT_TRUE(w.platform.window("update-progress-0")->visible);
    // Only one push after the finished load, carrying the latest report of 10 of 100 bytes.
    EXPECT_EQ(w.pushed("update-progress-0"), std::vector<std::string> { script_of("0.3.21", "downloading", 10, 100) });

    first.reset();
    w.platform.pump();
    EXPECT_EQ(w.platform.window("update-progress-0"), nullptr) << "released: the window goes";
}

TEST(UpdateProgress, SnapshotRules)
{
    ProgressWindow w;
    // A zero interval turns off the byte throttle, so every report is reflected at once.
    auto tracker = UpdateProgress::start(w.platform, "1.0.0", { .push_interval = std::chrono::milliseconds(0) });
    w.platform.pump();
    struct Step {
        char const* name;
        std::function<void()> act;
        Snapshot expected;
    };
    // Each step acts and then compares the whole snapshot, so every field must follow the rules,
    // not only the one the step is about.
    Step const steps[] = {
        { "first bytes with a total", [&] { tracker->report_bytes(100, true, 1000); },
            { "1.0.0", UpdatePhase::Downloading, 100, 1000 } },
        { "smaller received keeps the larger", [&] { tracker->report_bytes(50, true, 1000); },
            { "1.0.0", UpdatePhase::Downloading, 100, 1000 } },
        { "no total keeps the earlier total", [&] { tracker->report_bytes(200, false, 0); },
            { "1.0.0", UpdatePhase::Downloading, 200, 1000 } },
        { "total 0 counts as none given", [&] { tracker->report_bytes(300, true, 0); },
            { "1.0.0", UpdatePhase::Downloading, 300, 1000 } },
        { "a total below received is dropped", [&] { tracker->report_bytes(2000, false, 0); },
            { "1.0.0", UpdatePhase::Downloading, 2000, std::nullopt } },
        { "verifying", [&] { tracker->set_phase(UpdatePhase::Verifying); },
            { "1.0.0", UpdatePhase::Verifying, 2000, std::nullopt } },
        { "bytes after verifying change nothing", [&] { tracker->report_bytes(5000, true, 6000); },
            { "1.0.0", UpdatePhase::Verifying, 2000, std::nullopt } },
        { "back to downloading does nothing", [&] { tracker->set_phase(UpdatePhase::Downloading); },
            { "1.0.0", UpdatePhase::Verifying, 2000, std::nullopt } },
        { "restarting", [&] { tracker->set_phase(UpdatePhase::Restarting); },
            { "1.0.0", UpdatePhase::Restarting, 2000, std::nullopt } },
    };
    for (auto const& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        EXPECT_EQ(tracker->snapshot(), step.expected);
    }
}

TEST(UpdateProgress, PushesBytesAtMostEveryIntervalAndPhasesAtOnce)
{
    ProgressWindow w;
    auto tracker = UpdateProgress::start(w.platform, "1.0.0", { .push_interval = std::chrono::milliseconds(100) });
    w.platform.pump();
    auto const label = tracker->label();
    w.load(label, platform::PageLoadStage::Finished);
    auto const base = w.pushed(label).size();

    // A burst of reports over about 250 ms: the first pushes, then at most one per 100 ms.
    auto const began = std::chrono::steady_clock::now();
    std::uint64_t received = 0;
    // With a 100 ms interval, over 250 ms the first report pushes and later ones at about 100 and
    // 200 ms, so 2 or 3 pushes allow for timing.
    while (std::chrono::steady_clock::now() - began < std::chrono::milliseconds(250)) {
        tracker->report_bytes(++received, true, 1 << 30);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto const byte_pushes = w.pushed(label).size() - base;
    EXPECT_GE(byte_pushes, 2u);
    EXPECT_LE(byte_pushes, 3u);

    // A repeated Verifying is not pushed again, so the three calls give two pushes, each at once
    // despite the interval.
    tracker->set_phase(UpdatePhase::Verifying);
    tracker->set_phase(UpdatePhase::Verifying);
    tracker->set_phase(UpdatePhase::Installing);
    auto const pushes = w.pushed(label);
    ASSERT_EQ(pushes.size(), base + byte_pushes + 2) << "each new phase at once, the same phase once";
    // The Installing push carries the last byte count and the total of 1 << 30.
    EXPECT_EQ(pushes.back(), script_of("1.0.0", "installing", received, 1 << 30));

    // A new load hides nothing but marks the page not ready until it has finished again.
    w.load(label, platform::PageLoadStage::Started);
    // Held because the Started load above made the page not ready; the Finished load below pushes
    // it.
    tracker->set_phase(UpdatePhase::Restarting);
    EXPECT_EQ(w.pushed(label).size(), pushes.size());
    w.load(label, platform::PageLoadStage::Finished);
    EXPECT_EQ(w.pushed(label).back(), script_of("1.0.0", "restarting", received, 1 << 30));
}

TEST(UpdateProgress, LoadsOfOtherPagesLeaveTheProgressPageReady)
{
    ProgressWindow w;
    // No byte throttle: every report that finds the page ready is pushed.
    auto tracker = UpdateProgress::start(w.platform, "1.0.0", { .push_interval = std::chrono::milliseconds(0) });
    w.platform.pump();
    auto const label = tracker->label();
    w.load(label, platform::PageLoadStage::Finished);
    tracker->report_bytes(1, false, 0);
    auto const pushes = w.pushed(label).size();

    // A load of another URL such as about:blank leaves the page ready, so the next report is
    // pushed; only the progress page's own URL starting again holds pushes.
    w.load(label, platform::PageLoadStage::Started, "about:blank");
    tracker->report_bytes(2, false, 0);
    EXPECT_EQ(w.pushed(label).size(), pushes + 1);
    w.load(label, platform::PageLoadStage::Started);
    tracker->report_bytes(3, false, 0);
    EXPECT_EQ(w.pushed(label).size(), pushes + 1) << "its own page loading again is not ready";
}

TEST(UpdateProgress, NavigationStaysOnTheProgressPage)
{
    struct Case {
        char const* url;
        bool allowed;
    };
    // Only about:blank and the exact progress page URL pass; a query, a fragment, a port, user
    // info, another page or file, another scheme, or a fragment on about:blank are all refused.
    Case const cases[] = {
        { "about:blank", true },
        { "parvel-app://localhost/update-progress.html", true },
        { "parvel-app://localhost/update-progress.html?x=1", false },
        { "parvel-app://localhost/update-progress.html#top", false },
        { "parvel-app://localhost:1/update-progress.html", false },
        { "parvel-app://user@localhost/update-progress.html", false },
        { "parvel-app://localhost/model-settings.html", false },
        { "parvel-app://localhost/update-progress.js", false },
        { "https://example.com/update-progress.html", false },
        { "about:blank#x", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(
            keep_to_progress_page("update-progress-0", { c.url }) == platform::NavigationVerdict::Allow, c.allowed);
    }
}
