/*
 * Runs the staged parvel-desktop-dev program as a child process with a fresh temporary home and
 * judges it only from outside: by its X window and pixels, its exit status, and its standard
 * output and error. One test finds the window, samples its pixels for the welcome page's
 * background, then ends the program with SIGTERM. The others start it without a display, start the
 * --check-standalone acceptance check with an unusable TMPDIR, or run cmake --install into a
 * temporary prefix and check the installed copy. A test that reaches its end removes its temporary
 * folder and ignores any error in doing so.
 */
#include "support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "main/x11_windows.h"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// Windows of other tests come and go on the shared screen: an error about one of them is not ours.
int ignore_x_errors(Display*, XErrorEvent*)
{
    // Returning 0 lets Xlib carry on; its default handler would end the test process on the first
    // error.
    return 0;
}

// The share of the window's pixels in the welcome page's light background, #f5f6f8.
double background_share(Display* display, Window window)
{
    XWindowAttributes attributes;
    // A window under 10 pixels in either direction counts as not drawn yet and gives 0.
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.width < 10 || attributes.height < 10)
        return 0;
    XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image)
        return 0;
    long matching = 0, total = 0;
    // Only every fourth pixel in each direction is read. An 800 by 600 window gives 200 by 150,
    // that is 30000 samples, and 12000 matches among them give 0.4.
    for (int y = 0; y < attributes.height; y += 4) {
        for (int x = 0; x < attributes.width; x += 4) {
            ++total;
            // Only the low 24 bits are compared, so any bits above the colour do not spoil the
            // match.
            if ((XGetPixel(image, x, y) & 0xffffff) == 0xf5f6f8)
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
    // From here on, any X error is ignored, such as one about a window that vanished between being
    // listed and being read.
    XSetErrorHandler(ignore_x_errors);

    // mkdtemp makes the folder and fills in the XXXXXX in place. HOME and both XDG folders point
    // inside it, so the program starts with an empty profile.
    char home_template[] = "/tmp/parvel-app-test-XXXXXX";
    std::filesystem::path home = mkdtemp(home_template);
    auto environment = support::Environment::inherited();
    environment.set("HOME", home.string());
    environment.set("XDG_CONFIG_HOME", (home / "config").string());
    environment.set("XDG_DATA_HOME", (home / "data").string());
    environment.set("GTK_THEME", "Adwaita"); // the light scheme the background check expects
    // Options that only resemble the check's, or that nobody knows, start the application as usual.
    auto child = support::Child::spawn({
        .argv = { std::string(PARVEL_STAGE_DIR) + "/bin/parvel-desktop-dev", "--check-standalone=1",
            "--CHECK-STANDALONE", "--foo" },
        .working_directory = home,
        .environment = environment,
        .stdin_spec = support::StdioMode::Null,
        .stdout_spec = support::StdioMode::Inherit,
        .stderr_spec = support::StdioMode::Inherit,
    });
    ASSERT_FALSE(child.is_error()) << child.error().detail;

    std::optional<Window> window;
    // Waits up to 60 s for a viewable window that belongs to the child's pid and is titled Parvel;
    // the first one found is kept for the pixel check.
    EXPECT_TRUE(test_x11::wait_until(
        [&] {
            auto windows
                = test_x11::viewable_windows_of(display, DefaultRootWindow(display), child.value().pid(), "Parvel");
            if (!windows.empty())
                window = windows.front();
            return window.has_value();
        },
        std::chrono::seconds(60)))
        << "no window titled Parvel appeared";
    if (window) {
        // Other tests' windows share the screen: keep ours on top while looking at it.
        EXPECT_TRUE(test_x11::wait_until(
            [&] {
                // The window is raised on every try, because another test's window may cover it
                // between tries, and then the pixels read would not be its own.
                XRaiseWindow(display, *window);
                XSync(display, False);
                // More than 30% of the samples in the page background counts as the welcome page
                // drawn.
                return background_share(display, *window) > 0.3;
            },
            std::chrono::seconds(60)))
            << "the welcome page was not drawn";
    }

    ASSERT_FALSE(child.value().kill(SIGTERM).is_error());
    auto const ended = child.value().wait_for(std::chrono::seconds(30));
    // A wait error and a timeout both leave status empty, which fails the assertion below; the
    // program must end within 30 s with code 0.
    auto const status = ended.is_error() ? std::nullopt : ended.value();
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    EXPECT_EQ(status->code, 0);
    XCloseDisplay(display);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
}

// Without a display the application cannot be built: it says so in its own words and ends.
TEST(DesktopApp, WithoutADisplayItSaysItFailedToStart)
{
    char home_template[] = "/tmp/parvel-app-test-XXXXXX";
    std::filesystem::path home = mkdtemp(home_template);
    auto environment = support::Environment::inherited();
    environment.set("HOME", home.string());
    environment.set("XDG_CONFIG_HOME", (home / "config").string());
    environment.set("XDG_DATA_HOME", (home / "data").string());
    // Both display variables are removed, so neither X nor Wayland is reachable. The program must
    // then exit with code 1 and put its own message on stderr instead of crashing.
    environment.remove("DISPLAY");
    environment.remove("WAYLAND_DISPLAY");
    auto ran = support::run_to_completion({ .argv = { std::string(PARVEL_STAGE_DIR) + "/bin/parvel-desktop-dev" },
                                              .working_directory = home,
                                              .environment = environment },
        std::nullopt, std::chrono::seconds(60));
    ASSERT_FALSE(ran.is_error()) << ran.error().detail;
    EXPECT_EQ(ran.value().status.code, 1);
    EXPECT_TRUE(ran.value().err.starts_with("Parvel failed to start: 无法连接桌面的显示 (")) << ran.value().err;
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
}

// The acceptance check without a usable temporary folder fails in words, not with a crash.
TEST(DesktopApp, CheckFailsPlainlyWithoutATemporaryFolder)
{
    char folder_template[] = "/tmp/parvel-check-test-XXXXXX";
    std::filesystem::path scratch = mkdtemp(folder_template);
    // A plain file, for the case where TMPDIR names something that is not a folder.
    std::ofstream(scratch / "a-file") << "x";
    struct Case {
        char const* name;
        std::string tmpdir;
    };
    // An empty TMPDIR, a path that does not exist, and a file. Each must make the check exit with
    // code 1, start stderr with its failure prefix, and print nothing on stdout.
    Case const cases[] = {
        { "empty", "" },
        { "missing", (scratch / "missing").string() },
        { "a file", (scratch / "a-file").string() },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto environment = support::Environment::inherited();
        environment.set("TMPDIR", c.tmpdir);
        auto ran = support::run_to_completion(
            { .argv = { std::string(PARVEL_STAGE_DIR) + "/bin/parvel-desktop-dev", "--check-standalone" },
                .working_directory = scratch,
                .environment = environment },
            std::nullopt, std::chrono::seconds(60));
        ASSERT_FALSE(ran.is_error()) << ran.error().detail;
        EXPECT_EQ(ran.value().status.code, 1);
        EXPECT_TRUE(ran.value().err.starts_with("安装验收失败：")) << ran.value().err;
        EXPECT_EQ(ran.value().out, "");
    }
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
}

// What `cmake --install` lays out starts: the program through its link finds the capture helper
// beside it and the runtime and web folder in the resources, and passes the acceptance check.
TEST(DesktopApp, InstalledBuildPassesTheCheck)
{
    char folder_template[] = "/tmp/parvel-install-test-XXXXXX";
    std::filesystem::path prefix = mkdtemp(folder_template);
    // The build tree is the stage folder's parent, and cmake --install takes it as the build
    // directory.
    auto build = std::filesystem::path(PARVEL_STAGE_DIR).parent_path();
    auto installed
        = support::run_to_completion({ .argv = { "cmake", "--install", build.string(), "--prefix", prefix.string() } },
            std::nullopt, std::chrono::seconds(120));
    ASSERT_FALSE(installed.is_error()) << installed.error().detail;
    ASSERT_EQ(installed.value().status.code, 0) << installed.value().out << installed.value().err;
    auto root = prefix / "lib" / "parvel-desktop";
    auto const icons = prefix / "share" / "icons" / "hicolor";
    // The files the install must lay out: the capture helper, the runtime and the web page under
    // lib/parvel-desktop, plus the desktop entry and both icon sizes under share.
    for (auto const& path :
        { root / "bin" / "parvel-desktop-capture", root / "resources" / "runtime" / "lumaqcode-runtime",
            root / "resources" / "web" / "index.html", prefix / "share" / "applications" / "com.lumaq.parvel.desktop",
            icons / "scalable" / "apps" / "com.lumaq.parvel.svg",
            icons / "256x256" / "apps" / "com.lumaq.parvel.png" }) {
        SCOPED_TRACE(path.string());
        EXPECT_TRUE(std::filesystem::is_regular_file(path));
    }

    // The installed program in prefix/bin runs with the prefix as its working folder, away from
    // the build tree.
    auto checked = support::run_to_completion(
        { .argv = { (prefix / "bin" / "parvel-desktop-dev").string(), "--check-standalone" },
            .working_directory = prefix },
        std::nullopt, std::chrono::seconds(120));
    ASSERT_FALSE(checked.is_error()) << checked.error().detail;
    EXPECT_EQ(checked.value().status.code, 0) << checked.value().err;
    // All of stdout must equal this single JSON line, so a change in any one field fails the test,
    // for example inferenceSent turning true.
    EXPECT_EQ(checked.value().out,
        "{\"standalone\":true,\"freshProfile\":true,\"login\":true,\"ui\":true,\"inferenceSent\":false}\n");
    std::error_code ignored;
    std::filesystem::remove_all(prefix, ignored);
}
