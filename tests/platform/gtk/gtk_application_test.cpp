// The application as a person starts and leaves it: any option starts it, the menus every
// window carries hold Quit with Ctrl+Q, and the window that draws its own title area opens the
// menu with F10.
#include "platform/app_url.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/private_screen.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "main/x11_windows.h"
#include <X11/keysym.h>

using namespace platform;
using namespace std::chrono_literals;

namespace {

std::optional<AppResource> app_resource_at(std::string_view path)
{
    if (path != "/page.html")
        return std::nullopt;
    return AppResource { .body = "<!doctype html><html><body style=\"background:#fff\">page</body></html>",
        .media_type = "text/html",
        .headers = {} };
}

GtkPlatformOptions options(std::vector<std::string> arguments = {})
{
    return GtkPlatformOptions {
        .application_id = "com.lumaq.parvel.apptest",
        .single_instance = false,
        .website_data_dir = {},
        .app_resources = app_resource_at,
        .exit_on_sigterm = false,
        .url_opener = {},
        .arguments = std::move(arguments),
    };
}

WindowOptions window(std::string label, WindowFrame frame, std::function<void()> loaded)
{
    return { .label = label,
        .url = app_page_url("page.html"),
        .title = label,
        .size = { 640, 480 },
        .min_size = {},
        .centered = true,
        .document_start_scripts = {},
        .navigation_filter = {},
        .download_handler = {},
        .page_load_handler =
            [loaded](std::string const&, PageLoad const& load) {
                if (load.stage == PageLoadStage::Finished)
                    loaded();
            },
        .frame = frame };
}

}

// Options the application does not know (or that only look like its own) start it as usual.
TEST(GtkApplication, StartsWithAnyOption)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no display: window tests run under xvfb-run";
    GtkPlatform app(
        options({ "parvel-desktop-dev", "--check-standalone=1", "--CHECK-STANDALONE", "--foo", "--help", "-x" }));
    bool ready = false;
    app.set_ready_handler([&]() -> Result<void> {
        ready = true;
        app.exit(0);
        return {};
    });
    EXPECT_EQ(app.run(), 0);
    EXPECT_TRUE(ready);
}

TEST(GtkApplication, MenuOpensWithF10AndCtrlQQuits)
{
    auto& screen_of_test = ProgramScreen::screen();
    if (!screen_of_test.failure().empty())
        GTEST_SKIP() << "no screen with a window manager: " << screen_of_test.failure();
    auto* display = screen_of_test.display();

    GtkPlatform app(options());
    std::atomic<int> pages { 0 };
    std::atomic<int> chosen { 0 };
    app.set_menu_handler([&](std::string const&) { ++chosen; });
    app.set_ready_handler([&]() -> Result<void> {
        app.set_app_menu({ .title = "开发版", .entries = { MenuItem { "one", "一" } } });
        TRY(app.create_window(window("plain", WindowFrame::System, [&] { ++pages; })));
        return app.create_window(window("own", WindowFrame::PageTitleArea, [&] { ++pages; }));
    });

    std::atomic<bool> ended { false };
    std::atomic<bool> quit_by_watchdog { false };
    std::thread person([&] {
        // A step that fails ends the loop at once rather than leaving it to the watchdog.
        struct EndOnFailure {
            GtkPlatform& app;
            bool passed = false;
            ~EndOnFailure()
            {
                if (!passed)
                    app.exit(98);
            }
        } guard { app };
        auto focused = [&](char const* title) {
            auto windows = test_x11::viewable_windows_of(display, DefaultRootWindow(display), ::getpid(), title);
            return !windows.empty() && screen::active_window(display) == windows.front();
        };
        ASSERT_TRUE(test_x11::wait_until([&] { return pages == 2; }, 60s));
        // The window made last has the focus; F10 opens the menu there, Escape closes it.
        ASSERT_TRUE(test_x11::wait_until([&] { return focused("own"); }, 30s)) << "the window never got the focus";
        screen::press_key(display, XK_F10);
        EXPECT_TRUE(test_x11::wait_until([&] { return screen::menu_shown(display); }, 30s)) << "F10 opened no menu";
        screen::press_key(display, XK_Escape);
        EXPECT_TRUE(test_x11::wait_until([&] { return !screen::menu_shown(display); }, 30s));

        // Ctrl+Q from the ordinary window ends the loop.
        app.post_to_main([&] { (void)app.focus_window("plain"); });
        ASSERT_TRUE(test_x11::wait_until([&] { return focused("plain"); }, 30s));
        screen::press_key(display, XK_q, { XK_Control_L });
        guard.passed = true;
    });
    std::thread watchdog([&] {
        if (!test_x11::wait_until([&] { return ended.load(); }, 150s)) {
            quit_by_watchdog = true;
            app.exit(99);
        }
    });
    int code = app.run();
    ended = true;
    person.join();
    watchdog.join();
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(quit_by_watchdog);
    EXPECT_EQ(chosen, 0);
}
