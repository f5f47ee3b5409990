// The real application under the test command's virtual screen: a first start whose local
// server is installed and set to run shows the starting page, starts the stand-in home with
// its ticket and ends in the live window, logged in through the hand-over.
#include "main/stand_in_home.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <poll.h>

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "main/x11_windows.h"
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;

// Every top-level window mapped on the screen while it watches, as it was at the moment it
// appeared: whose process it is and whether it asked the window manager for no frame.
class MapWatcher {
public:
    struct Mapped {
        long pid = 0;
        bool frameless = false;
    };

    explicit MapWatcher(char const* display_name)
        : m_display(XOpenDisplay(display_name))
    {
        if (!m_display)
            return;
        test_x11::tolerate_vanished_windows(m_display);
        XSelectInput(m_display, DefaultRootWindow(m_display), SubstructureNotifyMask);
        // Selected before anything is mapped.
        XSync(m_display, False);
        m_thread = std::jthread([this](std::stop_token stop) { watch(stop); });
    }
    ~MapWatcher()
    {
        if (m_thread.joinable()) {
            m_thread.request_stop();
            m_thread.join();
        }
        if (m_display)
            XCloseDisplay(m_display);
    }

    bool watching() const { return m_display != nullptr; }
    std::vector<Mapped> of(long pid)
    {
        std::lock_guard lock(m_mutex);
        std::vector<Mapped> found;
        for (auto const& mapped : m_mapped) {
            if (mapped.pid == pid)
                found.push_back(mapped);
        }
        return found;
    }

private:
    void watch(std::stop_token const& stop)
    {
        pollfd readable { ConnectionNumber(m_display), POLLIN, 0 };
        while (!stop.stop_requested()) {
            if (!XPending(m_display)) {
                ::poll(&readable, 1, 100);
                continue;
            }
            XEvent event;
            XNextEvent(m_display, &event);
            if (event.type != MapNotify || event.xmap.override_redirect)
                continue;
            // Read at once: the properties are set before the window is mapped.
            Mapped mapped { cardinal(event.xmap.window, "_NET_WM_PID").value_or(0), frameless(event.xmap.window) };
            std::lock_guard lock(m_mutex);
            m_mapped.push_back(mapped);
        }
    }

    std::vector<long> property(Window window, char const* name, Atom type)
    {
        std::vector<long> values;
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(m_display, window, XInternAtom(m_display, name, False), 0, 16, False, type, &actual,
                &format, &count, &after, &data)
                == Success
            && data) {
            if (format == 32)
                values.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
            XFree(data);
        }
        return values;
    }
    std::optional<long> cardinal(Window window, char const* name)
    {
        auto values = property(window, name, XA_CARDINAL);
        return values.size() == 1 ? std::optional(values[0]) : std::nullopt;
    }
    // The Motif hints say "decorations: none" (flags bit 1, decorations 0); without them the
    // window manager frames the window.
    bool frameless(Window window)
    {
        auto hints = property(window, "_MOTIF_WM_HINTS", AnyPropertyType);
        return hints.size() >= 3 && (hints[0] & 2) && hints[2] == 0;
    }

    Display* m_display;
    std::mutex m_mutex;
    std::vector<Mapped> m_mapped;
    std::jthread m_thread;
};

}

TEST(LiveDesktop, FirstStartShowsTheLocalHomeLoggedIn)
{
    char const* display_name = std::getenv("DISPLAY");
    if (!display_name)
        GTEST_SKIP() << "no display: run under xvfb-run";
    Display* display = XOpenDisplay(display_name);
    ASSERT_NE(display, nullptr);
    MapWatcher maps(display_name);
    ASSERT_TRUE(maps.watching());

    // The installed layout in a folder of this test's own: the program beside its resources.
    StandInHome install;
    fs::create_directories(install.root() / "bin");
    auto program = install.root() / "bin" / "parvel-desktop-dev";
    fs::copy_file(fs::path(PARVEL_STAGE_DIR) / "bin" / "parvel-desktop-dev", program);
    install.write_control(nlohmann::json::object());

    auto home = install.root() / "home";
    auto identifier = std::string("com.lumaq.parvel");
    auto config = install.root() / "config" / identifier;
    fs::create_directories(config);
    fs::create_directories(home);
    std::ofstream(config / "local-server.json") << R"({"installed": true, "run": true})";

    auto environment = support::Environment::inherited();
    environment.set("HOME", home.string());
    environment.set("XDG_CONFIG_HOME", (install.root() / "config").string());
    environment.set("XDG_DATA_HOME", (install.root() / "data").string());
    // A session bus of its own, so no other instance on this screen takes the start over.
    auto child = support::Child::spawn({
        .argv = { "dbus-run-session", "--", program.string() },
        .working_directory = home,
        .environment = environment,
        .stdin_spec = support::StdioMode::Null,
        .stdout_spec = support::StdioMode::Inherit,
        .stderr_spec = support::StdioMode::Inherit,
    });
    ASSERT_FALSE(child.is_error()) << child.error().detail;

    // The stand-in was started with its ticket by the application, whose pid it names.
    long app_pid = 0;
    pid_t home_pid = 0;
    ASSERT_TRUE(test_x11::wait_until(
        [&] {
            for (auto const& start : install.events("start")) {
                if (start.value("mode", "") == "server") {
                    app_pid = std::stol(start["env"].value("PARVEL_SUPERVISOR_PID", "0"));
                    home_pid = start.value("pid", 0);
                }
            }
            return app_pid != 0;
        },
        std::chrono::seconds(60)))
        << "the home was not started";
    // The stand-in records its start before it reads the ticket line.
    EXPECT_TRUE(test_x11::wait_until([&] { return !install.events("stdin").empty(); }, std::chrono::seconds(30)))
        << "the ticket line never came";
    EXPECT_EQ(install.events("stdin").size(), 1u);

    // The live window logged in: the hand-over code was spent and its redirect's cookie came back.
    auto logged_in = [&] {
        bool handed_over = false;
        for (auto const& request : install.events("request")) {
            std::string target = request.value("target", "");
            if (target.starts_with("/api/auth/handover/"))
                handed_over = true;
            if (handed_over && target.starts_with("/org/") && target.ends_with("/home")) {
                for (auto const& header : request["headers"]) {
                    if (header[0].get<std::string>() == "Cookie" || header[0].get<std::string>() == "cookie")
                        return true;
                }
            }
        }
        return false;
    };
    EXPECT_TRUE(test_x11::wait_until(logged_in, std::chrono::seconds(60))) << "the live window did not log in";
    // One window remains: the live window; the starting window closed.
    EXPECT_TRUE(test_x11::wait_until(
        [&] {
            return test_x11::viewable_windows_of(display, DefaultRootWindow(display), app_pid, "Parvel").size() == 1;
        },
        std::chrono::seconds(30)));
    EXPECT_TRUE(install.violations().empty());
    // The starting window and the live window that follows it draw their own title area from the
    // moment they appear: neither is shown with the window manager's frame first.
    auto const mapped = maps.of(app_pid);
    EXPECT_GE(mapped.size(), 2u) << "the starting window and the live window were not both seen";
    for (std::size_t i = 0; i < mapped.size(); ++i)
        EXPECT_TRUE(mapped[i].frameless) << "window " << i << " of " << mapped.size() << " appeared with a frame";

    // Ending the application stops its home.
    ::kill(static_cast<pid_t>(app_pid), SIGTERM);
    auto const ended = child.value().wait_for(std::chrono::seconds(30));
    auto const status = ended.is_error() ? std::nullopt : ended.value();
    EXPECT_TRUE(status.has_value());
    EXPECT_TRUE(test_x11::wait_until([&] { return ::kill(home_pid, 0) != 0; }, std::chrono::seconds(30)));
    XCloseDisplay(display);
}
