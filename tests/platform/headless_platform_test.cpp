/*
 * Tests HeadlessPlatform's window bookkeeping, close and navigation verdicts, its reload guard
 * after web-process deaths, download naming, blocking dialogs, its run loop and its timers. Each
 * test builds its own HeadlessPlatform. It injects events through the fire_* calls or
 * answer_dialog and checks the recorded results: navigations, opened_urls, dialogs and timers.
 * Threaded tests have workers block on the main thread while the test drives it with pump or
 * pump_until, or they drive run() through ready, run-event and dialog-answerer handlers.
 */
#include "platform/app_url.h"
#include "platform/headless/headless_platform.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>
#include <unistd.h>

using namespace platform;

namespace {

// Every window gets the same title and a 620x690 size; only the label and the page passed to
// app_page_url differ.
WindowOptions page_window(std::string label, std::string page = "starting.html")
{
    return WindowOptions {
        .label = std::move(label), .url = app_page_url(page), .title = "Parvel", .size = { 620, 690 }
    };
}

}

TEST(HeadlessPlatform, WindowsAreFoundByLabelOnly)
{
    HeadlessPlatform app;
    ASSERT_FALSE(app.create_window(page_window("main")).is_error());
    // A second window with a label already in use is refused, so labels stay unique.
    EXPECT_TRUE(app.create_window(page_window("main")).is_error());
    EXPECT_TRUE(app.has_window("main"));
    // Showing an unknown label fails with NotFound; no window is created.
    EXPECT_EQ(app.show_window("nope").error().code, ErrorCode::NotFound);
    ASSERT_FALSE(app.hide_window("main").is_error());
    EXPECT_FALSE(app.has_visible_window());
    ASSERT_FALSE(app.destroy_window("main").is_error());
    EXPECT_FALSE(app.has_window("main"));
    EXPECT_TRUE(app.window_url("main").is_error());
}

TEST(HeadlessPlatform, CloseRequestAsksTheHandler)
{
    HeadlessPlatform app;
    // Keep leaves the window alive, which here the handler hides itself through the captured app;
    // Close lets it be destroyed.
    app.set_close_request_handler([&](std::string const& label) {
        if (label == "welcome") {
            (void)app.hide_window(label);
            return CloseVerdict::Keep;
        }
        return CloseVerdict::Close;
    });
    ASSERT_FALSE(app.create_window(page_window("welcome")).is_error());
    ASSERT_FALSE(app.create_window(page_window("versions")).is_error());
    app.fire_close_request("welcome");
    app.fire_close_request("versions");
    EXPECT_TRUE(app.has_window("welcome"));
    EXPECT_FALSE(app.is_window_visible("welcome").value());
    EXPECT_FALSE(app.has_window("versions"));
}

TEST(HeadlessPlatform, SubFrameNeverGoesToTheBrowser)
{
    HeadlessPlatform app;
    auto options = page_window("live");
    // This filter sends every https URL to the browser and allows anything else.
    options.navigation_filter = [](std::string const&, NavigationRequest const& request) {
        return request.url.starts_with("https://") ? NavigationVerdict::OpenInBrowser : NavigationVerdict::Allow;
    };
    ASSERT_FALSE(app.create_window(options).is_error());
    // A sub-frame is cancelled even though the filter answers OpenInBrowser, and nothing is
    // recorded as opened.
    EXPECT_EQ(app.fire_navigation("live", { "https://elsewhere.example/", FrameKind::Sub }), NavigationVerdict::Cancel);
    EXPECT_TRUE(app.opened_urls().empty());
    EXPECT_EQ(app.fire_navigation("live", { "https://elsewhere.example/", FrameKind::Main }),
        NavigationVerdict::OpenInBrowser);
    EXPECT_EQ(app.opened_urls(), std::vector<std::string> { "https://elsewhere.example/" });
    // An allowed main-frame navigation becomes the window's URL.
    EXPECT_EQ(app.fire_navigation("live", { "http://127.0.0.1:1/", FrameKind::Main }), NavigationVerdict::Allow);
    EXPECT_EQ(app.window_url("live").value(), "http://127.0.0.1:1/");
}

TEST(HeadlessPlatform, WindowsLoadAgainAfterTheirWebProcessEndsAFewTimesAMinute)
{
    HeadlessPlatform app;
    ASSERT_FALSE(app.create_window(page_window("live")).is_error());
    ASSERT_FALSE(app.create_window(page_window("welcome", "shell/index.html")).is_error());
    // The live window went on to a home; the welcome window's process ended before its page showed.
    app.fire_page_load("live", "http://127.0.0.1:4096/", PageLoadStage::Started);
    app.fire_page_load("live", "http://127.0.0.1:4096/", PageLoadStage::Finished);
    // Five deaths in a row; the check below expects exactly web_process_reloads_per_minute reloads
    // among them, so any deaths past that limit load nothing.
    for (int i = 0; i < 5; ++i)
        app.fire_web_process_ended("live");
    // The welcome window never finished a page, so it reloads its original page.
    app.fire_web_process_ended("welcome");
    // A death for a label no window has is ignored.
    app.fire_web_process_ended("gone");
    EXPECT_EQ(app.window("live")->navigations,
        std::vector<std::string>(web_process_reloads_per_minute, "http://127.0.0.1:4096/"));
    // navigations holds reloads only, not the first load at creation, so the welcome window shows
    // exactly one entry.
    EXPECT_EQ(app.window("welcome")->navigations, std::vector<std::string> { app_page_url("shell/index.html") });
}

TEST(HeadlessPlatform, AWindowLeftBlankLoadsAgainWhenAPersonAsksAndTheGuardForgetsOldDeaths)
{
    // A 500 ms period shrinks the guard's window so the test can wait it out.
    auto const period = std::chrono::milliseconds(500);
    HeadlessPlatform app(PlatformLimits { .web_process_reload_period = period });
    ASSERT_FALSE(app.create_window(page_window("live")).is_error());
    ASSERT_FALSE(app.create_window(page_window("welcome", "shell/index.html")).is_error());
    auto const page = app_page_url("starting.html");
    auto loads = [&] { return app.window("live")->navigations.size(); };
    auto const started = std::chrono::steady_clock::now();
    // One death more than the limit: that many reloads happen, and the last death leaves the
    // window blank.
    for (std::size_t i = 0; i <= web_process_reloads_per_minute; ++i)
        app.fire_web_process_ended("live");
    ASSERT_EQ(loads(), web_process_reloads_per_minute) << "the guard let the window reload past its limit";

    // Each thing a person does to bring the blank window up loads it once, and only a blank one.
    struct Case {
        std::string_view name;
        std::function<Result<void>()> act;
    };
    // Each action runs twice in a row, and only the first may reload, since after it the window is
    // no longer blank.
    Case const cases[] = {
        { "shown", [&] { return app.show_window("live"); } },
        { "focused", [&] { return app.focus_window("live"); } },
        { "unminimised", [&] { return app.unminimize_window("live"); } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = loads();
        // Another death within the period makes the window blank again before each action, without
        // reloading it.
        app.fire_web_process_ended("live");
        EXPECT_EQ(loads(), before) << "the guard let the window reload past its limit";
        ASSERT_FALSE(c.act().is_error());
        ASSERT_FALSE(c.act().is_error());
        EXPECT_EQ(loads(), before + 1);
        EXPECT_EQ(app.window("live")->navigations.back(), page);
    }
    // Everything above has to finish inside one period, or the earliest deaths would expire and
    // the guard would start reloading by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, period) << "the machine was too slow for this test";
    ASSERT_FALSE(app.show_window("welcome").is_error());
    // The welcome window had no death, so showing it loads nothing.
    EXPECT_TRUE(app.window("welcome")->navigations.empty()) << "a window that was not blank loaded again";

    // Once its deaths are older than the period, the window loads again by itself.
    std::this_thread::sleep_for(period); // the guard's period itself is what this test waits past
    // After a full period of sleep, every earlier death is older than the period, so a fresh death
    // reloads at once.
    auto before = loads();
    app.fire_web_process_ended("live");
    EXPECT_EQ(loads(), before + 1);
}

TEST(HeadlessPlatform, DownloadsAreComposedByTheHandlerAndNeverOverwrite)
{
    HeadlessPlatform app;
    // mkdtemp fills in the XXXXXX in place and creates the folder.
    char folder_template[] = "/tmp/parvel-download-XXXXXX";
    std::filesystem::path folder = mkdtemp(folder_template);
    std::vector<DownloadRequest> seen;
    auto options = page_window("live");
    options.download_handler
        = [&](std::string const&, DownloadRequest const& request) -> std::optional<std::filesystem::path> {
        seen.push_back(request);
        return folder / request.base_name;
    };
    ASSERT_FALSE(app.create_window(options).is_error());
    ASSERT_FALSE(app.create_window(page_window("main")).is_error());

    // The ../ parts are gone by the time the path is returned, so the download stays inside the
    // folder.
    auto accepted = app.fire_download("live", "http://127.0.0.1:1/a", "../../escape.txt");
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(*accepted, folder / "escape.txt");
    EXPECT_EQ(seen.back().url, "http://127.0.0.1:1/a");

    std::ofstream(folder / "taken.txt") << "x";
    // A file that already exists is not overwritten: the download is refused.
    EXPECT_FALSE(app.fire_download("live", "http://127.0.0.1:1/b", "taken.txt").has_value());
    // A symlink whose target is missing still counts as taken, and its download is refused as
    // well.
    std::filesystem::create_symlink(folder / "missing-target", folder / "dangling.txt");
    EXPECT_FALSE(app.fire_download("live", "http://127.0.0.1:1/c", "dangling.txt").has_value());
    // A window without a download handler refuses every download.
    EXPECT_FALSE(app.fire_download("main", "http://127.0.0.1:1/d", "free.txt").has_value());
    std::filesystem::remove_all(folder);
}

TEST(HeadlessPlatform, BlockingDialogsRunOnTheMainThreadWhileTheCallerWaits)
{
    HeadlessPlatform app;
    std::optional<Confirmation> confirmed, refused;
    std::optional<FileChoice> picked, cancelled;
    std::optional<MessageEnd> told;
    // The worker asks for five dialogs in order. Each call blocks it until the main thread answers
    // that dialog.
    std::thread worker([&] {
        confirmed = app.confirm_dialog({ .title = "恢复", .message = "要恢复吗？", .confirm_label = "恢复" });
        picked = app.file_dialog({ .kind = FileDialog::Kind::SaveFile, .title = "保存", .suggested_name = "a.zip" });
        told = app.message_dialog({ .title = "完成", .message = "好了", .kind = MessageKind::Error });
        refused = app.confirm_dialog({ .title = "移除", .message = "要移除吗？", .confirm_label = "移除" });
        cancelled = app.file_dialog({ .kind = FileDialog::Kind::Folder, .title = "选择" });
    });
    // Each pump_until pumps the main thread until answer_dialog succeeds, that is, until the
    // worker's next dialog is pending. The answers follow the worker's order.
    ASSERT_TRUE(app.pump_until([&] { return app.answer_dialog({ .confirmed = true }); }));
    ASSERT_TRUE(app.pump_until([&] { return app.answer_dialog({ .path = "/tmp/a.zip" }); }));
    // An empty answer closes the message dialog.
    ASSERT_TRUE(app.pump_until([&] { return app.answer_dialog({}); }));
    ASSERT_TRUE(app.pump_until([&] { return app.answer_dialog({ .confirmed = false }); }));
    // An empty answer to the folder chooser is a cancel: there is no path, yet the dialog counts
    // as answered.
    ASSERT_TRUE(app.pump_until([&] { return app.answer_dialog({}); }));
    worker.join();
    EXPECT_EQ(confirmed, Confirmation::Confirmed);
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->path, std::optional<std::filesystem::path>("/tmp/a.zip"));
    EXPECT_FALSE(picked->unanswered);
    EXPECT_EQ(told, MessageEnd::Closed);
    // The person's no is a refusal, not the exit's silence.
    EXPECT_EQ(refused, Confirmation::Refused);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->path, std::nullopt);
    EXPECT_FALSE(cancelled->unanswered);
    // Every dialog shown is recorded in the order it was asked.
    auto dialogs = app.dialogs();
    ASSERT_EQ(dialogs.size(), 5u);
    EXPECT_EQ(std::get<ConfirmDialog>(dialogs[0].dialog).confirm_label, "恢复");
    EXPECT_EQ(std::get<FileDialog>(dialogs[1].dialog).suggested_name, "a.zip");
    EXPECT_EQ(std::get<MessageDialog>(dialogs[2].dialog).kind, MessageKind::Error);
}

// Quitting while workers wait on dialogs: once the loop has ended nobody can answer, so each
// dialog open then ends unanswered at once, and so does one asked for during the exit; neither is
// taken for the person's refusal.
TEST(HeadlessPlatform, DialogsOpenWhenTheLoopEndsEndUnanswered)
{
    struct Case {
        char const* name;
        // Asks on the calling thread; answers whether the dialog ended unanswered.
        std::function<bool(HeadlessPlatform&)> ends_unanswered;
    };
    Case const cases[] = {
        { "confirmation",
            [](HeadlessPlatform& app) {
                return app.confirm_dialog({ .title = "移除", .message = "要移除吗？", .confirm_label = "移除" })
                    == Confirmation::Unanswered;
            } },
        { "message",
            [](HeadlessPlatform& app) {
                return app.message_dialog({ .title = "完成", .message = "好了" }) == MessageEnd::Unanswered;
            } },
        { "file chooser",
            [](HeadlessPlatform& app) {
                auto chosen = app.file_dialog({ .kind = FileDialog::Kind::Folder, .title = "选择" });
                return chosen.unanswered && !chosen.path;
            } },
    };
    auto const count = std::size(cases);
    HeadlessPlatform app;
    // Nobody answers; the application quits once every dialog is shown.
    std::size_t shown = 0;
    // The answerer sees each dialog as it is shown and never answers it. When the third one is
    // shown, it asks the loop to exit.
    app.set_dialog_answerer(
        [&](HeadlessPlatform::DialogRecord const&) -> std::optional<HeadlessPlatform::DialogAnswer> {
            if (++shown == count)
                app.exit(0);
            return std::nullopt;
        });
    std::vector<std::future<bool>> open;
    app.set_ready_handler([&] {
        // Once run() is ready, each case opens its dialog from its own async thread.
        for (auto const& c : cases)
            open.push_back(std::async(std::launch::async, [&] { return c.ends_unanswered(app); }));
        return Result<void>();
    });
    std::vector<std::optional<bool>> at_the_end(count), during_exit(count);
    // On Exit, each open dialog's future gets one second, and the same dialog is then asked again
    // during the exit. Any that take longer stay empty and fail the checks below.
    app.set_run_event_handler([&](RunEvent const& event) {
        if (event.kind != RunEvent::Kind::Exit)
            return;
        for (std::size_t i = 0; i < count; ++i) {
            if (open[i].wait_for(std::chrono::seconds(1)) == std::future_status::ready)
                at_the_end[i] = open[i].get();
            auto later = std::async(std::launch::async, [&] { return cases[i].ends_unanswered(app); });
            if (later.wait_for(std::chrono::seconds(1)) == std::future_status::ready)
                during_exit[i] = later.get();
        }
    });
    EXPECT_EQ(app.run(), 0);
    // Exactly `count` dialogs are recorded: the ones asked during the exit end without being
    // shown.
    EXPECT_EQ(app.dialogs().size(), count) << "the dialogs open at the end were shown; the later ones never";
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(at_the_end[i], true) << "open when the loop ended";
        EXPECT_EQ(during_exit[i], true) << "asked for during the exit";
    }
}

TEST(HeadlessPlatform, ReadyHandlerFailureEndsTheRun)
{
    HeadlessPlatform app;
    // A failing ready handler makes run() return 1 and print the error with its code to stderr.
    app.set_ready_handler(
        [] { return Result<void>(Error::make(ErrorCode::Failed, "正式版缺少随包后端，请重新安装 Parvel")); });
    std::vector<RunEvent::Kind> events;
    app.set_run_event_handler([&](RunEvent const& event) { events.push_back(event.kind); });
    testing::internal::CaptureStderr();
    EXPECT_EQ(app.run(), 1);
    // The sentence whoever started the program reads, with the user text, then the code.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Failed to setup app: 正式版缺少随包后端，请重新安装 Parvel (Failed)\n");
    // Even a run that fails at once sends one Exit event.
    EXPECT_EQ(events, std::vector<RunEvent::Kind> { RunEvent::Kind::Exit });
}

TEST(HeadlessPlatform, ExitFromAnotherThreadEndsTheLoop)
{
    HeadlessPlatform app;
    std::jthread exiter;
    // exit() comes from a second thread while run() is in its loop. The jthread joins when it is
    // destroyed at the end of the test.
    app.set_ready_handler([&] {
        exiter = std::jthread([&] { app.exit(0); });
        return Result<void>();
    });
    EXPECT_EQ(app.run(), 0);
}

TEST(HeadlessPlatform, TimersTickOnTheMainThreadUntilTheyAnswerFalse)
{
    HeadlessPlatform app;
    int ticks = 0;
    bool always_on_main = true;
    // The thread that asks for the timer is joined before any pumping, so the timer cannot have
    // started yet.
    std::thread([&] {
        app.repeat_on_main(std::chrono::milliseconds(5), [&] {
            always_on_main = always_on_main && app.is_main_thread();
            // The timer ends when this returns false. ++ticks < 3 answers true, true, false, so
            // there are three ticks.
            return ++ticks < 3;
        });
    }).join();
    EXPECT_EQ(app.timers(), 0u) << "started on the main thread, once it is pumped";
    app.pump();
    EXPECT_EQ(app.timers(), 1u);
    EXPECT_EQ(ticks, 0) << "the first tick comes one interval later";
    // Pumping continues until the timer has removed itself.
    ASSERT_TRUE(app.pump_until([&] { return app.timers() == 0; }));
    EXPECT_EQ(ticks, 3);
    EXPECT_TRUE(always_on_main);
}
