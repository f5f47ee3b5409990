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
#include <optional>
#include <thread>

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "main/x11_windows.h"
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
}

TEST(LiveDesktop, FirstStartShowsTheLocalHomeLoggedIn)
{
    char const* display_name = std::getenv("DISPLAY");
    if (!display_name)
        GTEST_SKIP() << "no display: run under xvfb-run";
    Display* display = XOpenDisplay(display_name);
    ASSERT_NE(display, nullptr);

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
    ASSERT_TRUE(test_x11::wait_until([&] {
        for (auto const& start : install.events("start")) {
            if (start.value("mode", "") == "server") {
                app_pid = std::stol(start["env"].value("PARVEL_SUPERVISOR_PID", "0"));
                home_pid = start.value("pid", 0);
            }
        }
        return app_pid != 0;
    }, std::chrono::seconds(60))) << "the home was not started";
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
    EXPECT_TRUE(test_x11::wait_until([&] { return test_x11::viewable_windows_of(display, DefaultRootWindow(display), app_pid, "Parvel").size() == 1; }, std::chrono::seconds(30)));
    EXPECT_TRUE(install.violations().empty());

    // Ending the application stops its home.
    ::kill(static_cast<pid_t>(app_pid), SIGTERM);
    std::optional<support::ExitStatus> status;
    EXPECT_TRUE(test_x11::wait_until([&] {
        auto waited = child.value().try_wait();
        if (!waited.is_error() && waited.value())
            status = *waited.value();
        return status.has_value();
    }, std::chrono::seconds(30)));
    EXPECT_TRUE(test_x11::wait_until([&] { return ::kill(home_pid, 0) != 0; }, std::chrono::seconds(30)));
    XCloseDisplay(display);
}
