// Quitting the real application while it sets up the local home: the program's own run (the quit
// test's build of it, which plays the person on the welcome page) asks for the installation and
// quits through the page at several moments of it, on a stand-in home that takes a while to start.
#include "backend/local_state.h"
#include "backend/server_list.h"
#include "main/stand_in_home.h"
#include "support/process.h"
#include "support/test_files.h"
#include "support/unique_fd.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool wait_until(std::function<bool()> const& done, std::chrono::milliseconds limit)
{
    auto const deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms); // polling interval, not a wait for an event
    }
    return true;
}

// The process exists and has not ended (an ended one may wait as a zombie for its reaper).
bool runs(std::uint32_t pid)
{
    auto const stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto const state = stat.rfind(") ");
    return state != std::string::npos && state + 2 < stat.size() && stat[state + 2] != 'Z';
}

// A record the application wrote is whole: absent, or a file its strict reader takes.
template<typename Parse> void expect_whole(fs::path const& file, Parse parse)
{
    if (!fs::exists(file))
        return;
    EXPECT_TRUE(parse(read_file(file)).has_value()) << file << ": " << read_file(file);
}

}

TEST(QuitDesktop, QuittingDuringAnInstallationEndsTheProgramCleanly)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no display: run under xvfb-run";
    auto const identifier = std::string("com.lumaq.parvel");
    // The moments of the installation at which the person quits, as the test sees them from outside.
    struct Moment {
        char const* name;
        std::function<bool(StandInHome const&, fs::path const& data)> reached;
    };
    Moment const moments[] = {
        { "as soon as it is asked for", [](StandInHome const&, fs::path const&) { return true; } },
        { "the home folder is made",
            [](StandInHome const&, fs::path const& data) { return fs::exists(data / "home"); } },
        { "the runtime is started",
            [](StandInHome const& home, fs::path const&) { return !home.events("start").empty(); } },
        { "the runtime is half way through its start",
            [started = std::optional<Clock::time_point>()](StandInHome const& home, fs::path const&) mutable {
                if (!started && !home.events("start").empty())
                    started = Clock::now();
                return started && Clock::now() - *started > 700ms;
            } },
        { "the home is shown logged in",
            [](StandInHome const& home, fs::path const&) {
                for (auto const& request : home.requests()) {
                    if (request.starts_with("POST /api/auth/handover"))
                        return true;
                }
                return false;
            } },
    };
    for (auto moment : moments) {
        SCOPED_TRACE(moment.name);
        StandInHome install;
        // The home takes a while to answer, so the quit comes while it starts.
        install.write_control({ { "server", { { "start_delay_ms", 1500 } } } });
        fs::create_directories(install.root() / "bin");
        auto const program = install.root() / "bin" / "parvel-desktop-dev";
        fs::copy_file(PARVEL_QUIT_TEST_PROGRAM, program);
        auto const home = install.root() / "user";
        fs::create_directories(home);
        auto const config = install.root() / "config" / identifier;
        auto const data = install.root() / "data" / identifier;
        auto const err_file = install.root() / "stderr.txt";

        auto environment = support::Environment::inherited();
        environment.set("HOME", home.string());
        environment.set("XDG_CONFIG_HOME", (install.root() / "config").string());
        environment.set("XDG_DATA_HOME", (install.root() / "data").string());
        environment.remove("DBUS_SESSION_BUS_ADDRESS");
        // A session bus of its own, so no other instance on this screen takes the start over.
        auto child = support::Child::spawn({
            .argv = { "dbus-run-session", "--", program.string() },
            .working_directory = home,
            .environment = environment,
            .stdin_spec = support::StdioMode::Pipe,
            .stdout_spec = support::StdioMode::Null,
            .stderr_spec = support::StdioSpec::file(err_file),
        });
        ASSERT_FALSE(child.is_error()) << child.error().detail;
        auto quit = child.value().take_stdin();

        EXPECT_TRUE(wait_until([&] { return moment.reached(install, data); }, 90s)) << "the moment never came";
        ASSERT_EQ(::write(quit.get(), "quit\n", 5), 5);
        auto const ended = child.value().wait_for(60s);
        auto const status = ended.is_error() ? std::nullopt : ended.value();
        ASSERT_TRUE(status.has_value()) << "still running a minute after quitting";
        // The session bus's runner ends as the program did (128 and the signal when one ended it).
        EXPECT_EQ(status->code, 0) << read_file(err_file);

        // No home it started runs on.
        for (auto const& start : install.events("start")) {
            auto const pid = start.value("pid", 0u);
            EXPECT_TRUE(wait_until([&] { return !runs(pid); }, 10s)) << "home " << pid << " outlived the application";
        }
        expect_whole(config / backend::local_state_file_name, backend::parse_local_state);
        expect_whole(config / "servers.json", backend::parse_server_list);
    }
}
