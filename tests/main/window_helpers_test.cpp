/*
 * Drives the window helpers against a headless platform that records each window's URL, title,
 * sizes, visibility, focus and navigation verdicts, so no display is needed. The fixture builds a
 * development app context and a state registry and bundles them with the platform into one
 * AppHandle, which every helper call takes. The tests check first opening, reopening an existing
 * label, calls from a worker thread, navigation limits, restoring a minimised window and close
 * handling. A last plain test compares website data folders for the production and development
 * identifiers.
 */
#include "main/managed_states.h"
#include "main/window_helpers.h"
#include "platform/headless/headless_platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace app;

namespace {

// Members are built in declaration order, so app is constructed last, after the platform, context
// and states it refers to.
struct WindowHelpers : testing::Test {
    platform::HeadlessPlatform platform;
    config::AppContext context = config::build_app_context({ .identifier = "com.lumaq.parvel.dev", .assets = {} });
    StateRegistry states;
    AppHandle app { platform, context, states };
};

}

TEST_F(WindowHelpers, OpenOrFocusMakesOneWindowPerLabel)
{
    ASSERT_FALSE(open_or_focus_window(app, "model-settings", "model-settings.html", "配置模型", 620, 690).is_error());
    auto const* window = platform.window("model-settings");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->url, "parvel-app://localhost/model-settings.html");
    EXPECT_EQ(window->title, "配置模型");
    EXPECT_EQ(window->size, (platform::Size { 620, 690 }));
    // The minimum keeps the requested 620 width and uses a 600 height. The main window opened
    // below at 1440 by 960 gets 900 by 600.
    EXPECT_EQ(window->min_size, (platform::Size { 620, 600 }));
    // centred counts centring requests: exactly one on the first open.
    EXPECT_EQ(window->centred, 1);

    ASSERT_FALSE(platform.hide_window("model-settings").is_error());
    // Reopening an existing label only shows and focuses the window. The new page, title and size
    // are ignored, and no second window is made.
    ASSERT_FALSE(open_or_focus_window(app, "model-settings", "other.html", "别的", 1440, 960).is_error());
    window = platform.window("model-settings");
    EXPECT_TRUE(window->visible);
    EXPECT_TRUE(window->focused);
    EXPECT_EQ(window->title, "配置模型");
    EXPECT_EQ(window->url, "parvel-app://localhost/model-settings.html");
    EXPECT_EQ(platform.window_labels().size(), 1u);

    ASSERT_FALSE(open_or_focus_window(app, "main", "starting.html", "Parvel", 1440, 960).is_error());
    EXPECT_EQ(platform.window("main")->min_size, (platform::Size { 900, 600 }));
}

TEST_F(WindowHelpers, WorksFromAnotherThread)
{
    // The worker fills `outcome` and then raises the flag: the main thread reads only the flag
    // until the worker is joined.
    std::optional<Result<void>> outcome;
    std::atomic<bool> worker_done { false };
    std::thread worker([&] {
        // The helper is called off the main thread. The result goes into outcome, which the main
        // thread reads only after the join.
        outcome.emplace(open_or_focus_window(app, "computers", "computers.html", "连接的电脑", 800, 600));
        worker_done = true;
    });
    // pump_until keeps the headless main-thread loop running until the predicate holds. The test
    // requires that the worker's call completes while the main thread pumps.
    ASSERT_TRUE(platform.pump_until([&] { return worker_done.load(); }));
    worker.join();
    ASSERT_FALSE(outcome->is_error());
    EXPECT_TRUE(platform.has_window("computers"));
}

TEST_F(WindowHelpers, OwnWindowsStayOnOwnPages)
{
    ASSERT_FALSE(open_or_focus_window(app, "versions", "versions.html", "Parvel · 版本管理", 900, 660).is_error());
    struct Case {
        char const* url;
        platform::NavigationVerdict expected;
    };
    // Only the app's own scheme and host, with any query, and about:blank may load in the window.
    // Other hosts, including a loopback HTTP address, are cancelled.
    Case const cases[] = {
        { "parvel-app://localhost/versions.html?x=1", platform::NavigationVerdict::Allow },
        { "about:blank", platform::NavigationVerdict::Allow },
        { "https://example.com/", platform::NavigationVerdict::Cancel },
        { "http://tauri.localhost/versions.html", platform::NavigationVerdict::Cancel },
        { "http://127.0.0.1:8123/", platform::NavigationVerdict::Cancel },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(platform.fire_navigation("versions", { c.url, platform::FrameKind::Main }), c.expected);
    }
    // Cancelled navigations are also not handed on as opened URLs.
    EXPECT_TRUE(platform.opened_urls().empty());
}

TEST_F(WindowHelpers, VersionsWindowComesBackRestored)
{
    ASSERT_FALSE(open_versions_window(app).is_error());
    EXPECT_EQ(platform.window("versions")->title, "Parvel · 版本管理");
    EXPECT_EQ(platform.window("versions")->min_size, (platform::Size { 900, 600 }));
    // A second open of a minimised versions window must restore it and give it focus.
    platform.set_minimized("versions", true);
    ASSERT_FALSE(open_versions_window(app).is_error());
    EXPECT_FALSE(platform.window("versions")->minimized);
    EXPECT_TRUE(platform.window("versions")->focused);
}

TEST_F(WindowHelpers, ClosingWelcomeOrLiveOnlyHidesThem)
{
    // Close requests go through handle_close_request. The checks below show that welcome and live
    // are only hidden and kept, while versions and main are removed.
    platform.set_close_request_handler(
        [this](std::string const& label) { return handle_close_request(platform, label); });
    for (auto label : { "welcome", "live", "versions", "main" })
        ASSERT_FALSE(platform.create_window(build_app_window(label, "about:blank")).is_error());
    for (auto label : { "welcome", "live", "versions", "main" })
        platform.fire_close_request(label);
    EXPECT_TRUE(platform.has_window("welcome"));
    EXPECT_FALSE(platform.is_window_visible("welcome").value());
    EXPECT_TRUE(platform.has_window("live"));
    EXPECT_FALSE(platform.has_window("versions"));
    EXPECT_FALSE(platform.has_window("main"));
}

TEST(WebsiteData, OneNamedStoreUnderTheProductionIdentifier)
{
    auto production = config::build_app_context({ .identifier = "com.lumaq.parvel", .assets = {} });
    auto development = config::build_app_context({ .identifier = "com.lumaq.parvel.dev", .assets = {} });
    // The production identifier puts website data in a fixed named subfolder of webview; the
    // development identifier uses webview itself.
    EXPECT_EQ(website_data_dir("/d", production), "/d/webview/05d63093-9c2e-4f95-b808-64e064b5dd17");
    EXPECT_EQ(website_data_dir("/d", development), "/d/webview");
}
