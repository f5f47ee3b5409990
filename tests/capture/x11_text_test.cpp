// Typing through the accessibility bus: a private session bus, the helper and a GTK window.
#include <gtest/gtest.h>

#include "capture/helper_driver.h"

#include <unistd.h>

using namespace capture::test_support;

namespace {

constexpr char input_done = 0x02;
constexpr char input_refused = 0x07;

bool installed(char const* path)
{
    return ::access(path, X_OK) == 0;
}

// Reads lines of a child's output until one matches.
bool wait_for_line(
    ChildProcess& child, std::function<bool(std::string const&)> const& matches, std::chrono::milliseconds limit = 30s)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
        auto const left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto const byte = child.read_stdout(1, std::max(left, std::chrono::milliseconds(1)));
        if (!byte)
            return false;
        if (*byte != "\n") {
            line += *byte;
            continue;
        }
        if (matches(line))
            return true;
        line.clear();
    }
    return false;
}

bool wait_for_line(ChildProcess& child, std::string const& wanted)
{
    return wait_for_line(child, [&](std::string const& line) { return line == wanted; });
}

}

TEST(CaptureX11Text, TextReachesTheFocusedEntryButNotAPasswordEntry)
{
    if (!installed("/usr/bin/dbus-daemon") || !installed("/usr/libexec/at-spi-bus-launcher"))
        GTEST_SKIP() << "needs dbus-daemon and at-spi2-core for an accessibility bus";

    auto screen = VirtualScreen::start(5120, 1440);
    ASSERT_TRUE(screen);
    ASSERT_TRUE(screen->add_monitor({ "LEFT", 0, 0, 2560, 1440 }));
    ASSERT_TRUE(screen->add_monitor({ "RIGHT", 2560, 0, 2560, 1440 }));

    // A session bus of the test's own, as dbus-run-session would give; the accessibility bus is
    // started on demand through it.
    auto bus = ChildProcess::spawn({
        .argv = { "dbus-daemon", "--session", "--nofork", "--print-address=1" },
        .environment = { { "DISPLAY", screen->name() } },
        .pipe_stdin = false,
    });
    ASSERT_TRUE(bus);
    std::string address;
    while (true) {
        auto const byte = bus->read_stdout(1);
        ASSERT_TRUE(byte) << "the session bus gave no address";
        if (*byte == "\n")
            break;
        address += *byte;
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> const environment {
        { "DISPLAY", screen->name() },
        { "DBUS_SESSION_BUS_ADDRESS", address },
        { "AT_SPI_BUS_ADDRESS", std::nullopt },
        { "NO_AT_BRIDGE", std::nullopt },
        { "GDK_BACKEND", "x11" },
        third_party_leaks_allowed(),
    };

    auto helper = HelperDriver::start(*screen, "--share-control", environment);
    ASSERT_TRUE(helper);
    ASSERT_TRUE(helper->pick("RIGHT"));
    ASSERT_EQ(helper->read_status(), 'C');

    // The window comes after the picker, which took the keyboard focus while it was shown.
    auto app = ChildProcess::spawn({ .argv = { CAPTURE_ENTRY_APP, "2660", "100" }, .environment = environment });
    ASSERT_TRUE(app);
    ASSERT_TRUE(wait_for_line(*app, "focused")) << "the entry never got the keyboard focus";

    ASSERT_TRUE(helper->send("capture"));
    ASSERT_TRUE(helper->read_frame());
    ASSERT_TRUE(helper->send("control"));
    ASSERT_EQ(helper->read_status(), 0x06);

    // The window's accessible may take a moment to appear on the bus, and on a busy machine an
    // accessibility call may outlast its time limit (the text may then arrive although it was
    // refused). A refusal keeps the session, so ask again with each new frame.
    std::string const text = "你好 Parvel";
    std::optional<char> answer;
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(helper->send("capture"));
        ASSERT_TRUE(helper->read_frame());
        ASSERT_TRUE(helper->send(R"(input {"kind":"text","text":")" + text + R"("})"));
        answer = helper->read_status();
        ASSERT_TRUE(answer);
        if (*answer == input_done)
            break;
    }
    ASSERT_EQ(answer, input_done) << "the focused entry was never found through the accessibility bus";
    EXPECT_TRUE(wait_for_line(
        *app, [&](std::string const& line) { return line.starts_with("text:") && line.ends_with(text); }));

    ASSERT_TRUE(app->write("password\n"));
    ASSERT_TRUE(wait_for_line(*app, "password-focused"));
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(helper->send("capture"));
        ASSERT_TRUE(helper->read_frame());
        ASSERT_TRUE(helper->send(R"(input {"kind":"text","text":"secret"})"));
        EXPECT_EQ(helper->read_status(), input_refused);
    }

    helper->process().close_stdin();
    EXPECT_EQ(helper->process().wait(), 0);
    app->close_stdin();
    EXPECT_EQ(app->wait(), 0);
    auto const rest = app->read_stdout_to_end();
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->find("password:"), std::string::npos) << "nothing reached the password entry: " << *rest;
    bus->terminate();
}
