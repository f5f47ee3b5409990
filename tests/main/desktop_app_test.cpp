#include "support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "main/x11_windows.h"
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace {

// Windows of other tests come and go on the shared screen: an error about one of them is not ours.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// The share of the window's pixels in the starting page's light background, #f7f8fc.
double background_share(Display* display, Window window)
{
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.width < 10 || attributes.height < 10)
        return 0;
    XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image)
        return 0;
    long matching = 0, total = 0;
    for (int y = 0; y < attributes.height; y += 4) {
        for (int x = 0; x < attributes.width; x += 4) {
            ++total;
            if ((XGetPixel(image, x, y) & 0xffffff) == 0xf7f8fc)
                ++matching;
        }
    }
    XDestroyImage(image);
    return total ? static_cast<double>(matching) / total : 0;
}

}

TEST(DesktopApp, ShowsTheStartingPageAndEndsOnSigterm)
{
    char const* display_name = std::getenv("DISPLAY");
    if (!display_name)
        GTEST_SKIP() << "no display: run under xvfb-run";
    Display* display = XOpenDisplay(display_name);
    ASSERT_NE(display, nullptr);
    XSetErrorHandler(ignore_x_errors);

    char home_template[] = "/tmp/parvel-app-test-XXXXXX";
    std::filesystem::path home = mkdtemp(home_template);
    auto environment = support::Environment::inherited();
    environment.set("HOME", home.string());
    environment.set("XDG_CONFIG_HOME", (home / "config").string());
    environment.set("XDG_DATA_HOME", (home / "data").string());
    environment.set("GTK_THEME", "Adwaita"); // the light scheme the background check expects
    auto child = support::Child::spawn({
        .argv = { std::string(PARVEL_STAGE_DIR) + "/bin/parvel-desktop-dev" },
        .working_directory = home,
        .environment = environment,
        .stdin_spec = support::StdioMode::Null,
        .stdout_spec = support::StdioMode::Inherit,
        .stderr_spec = support::StdioMode::Inherit,
    });
    ASSERT_FALSE(child.is_error()) << child.error().detail;

    std::optional<Window> window;
    EXPECT_TRUE(test_x11::wait_until([&] { auto windows = test_x11::viewable_windows_of(display, DefaultRootWindow(display), child.value().pid(), "Parvel");
        if (!windows.empty())
            window = windows.front();
        return window.has_value(); }, std::chrono::seconds(60)))
        << "no window titled Parvel appeared";
    if (window) {
        // Other tests' windows share the screen: keep ours on top while looking at it.
        EXPECT_TRUE(test_x11::wait_until([&] {
            XRaiseWindow(display, *window);
            XSync(display, False);
            return background_share(display, *window) > 0.5;
        }, std::chrono::seconds(60)))
            << "the starting page was not drawn";
    }

    ASSERT_FALSE(child.value().kill(SIGTERM).is_error());
    std::optional<support::ExitStatus> status;
    EXPECT_TRUE(test_x11::wait_until([&] {
        auto waited = child.value().try_wait();
        if (!waited.is_error() && waited.value())
            status = *waited.value();
        return status.has_value();
    }, std::chrono::seconds(30)));
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    EXPECT_EQ(status->code, 0);
    XCloseDisplay(display);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
}
