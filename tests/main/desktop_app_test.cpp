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
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace {

using Clock = std::chrono::steady_clock;

bool wait_until(std::function<bool()> done, std::chrono::seconds limit)
{
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // polling interval, not a wait for an event
    }
    return done();
}

// Windows of other tests come and go on the shared screen: an error about one of them is not ours.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

std::optional<long> window_pid(Display* display, Window window)
{
    Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
    if (pid_atom == 0)
        return std::nullopt;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, remaining = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &remaining, &data) != Success || !data)
        return std::nullopt;
    std::optional<long> pid;
    if (items == 1 && format == 32)
        pid = *reinterpret_cast<long*>(data);
    XFree(data);
    return pid;
}

// A viewable window of process `pid` titled `title`.
std::optional<Window> find_window_of(Display* display, Window under, long pid, char const* title)
{
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, under, &root, &parent, &children, &count))
        return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
        if (window_pid(display, children[i]) == pid) {
            char* name = nullptr;
            XWindowAttributes attributes;
            if (XFetchName(display, children[i], &name) && name) {
                if (std::string(name) == title && XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
                    found = children[i];
                XFree(name);
            }
        }
        if (!found)
            found = find_window_of(display, children[i], pid, title);
    }
    if (children)
        XFree(children);
    return found;
}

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
    EXPECT_TRUE(wait_until([&] { return (window = find_window_of(display, DefaultRootWindow(display), child.value().pid(), "Parvel")).has_value(); }, std::chrono::seconds(60)))
        << "no window titled Parvel appeared";
    if (window) {
        // Other tests' windows share the screen: keep ours on top while looking at it.
        EXPECT_TRUE(wait_until([&] {
            XRaiseWindow(display, *window);
            XSync(display, False);
            return background_share(display, *window) > 0.5;
        }, std::chrono::seconds(60)))
            << "the starting page was not drawn";
    }

    ASSERT_FALSE(child.value().kill(SIGTERM).is_error());
    std::optional<support::ExitStatus> status;
    EXPECT_TRUE(wait_until([&] {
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
