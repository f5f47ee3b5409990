#include "opencode_handoff/launch.h"
#include "opencode_handoff/texts.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

using namespace opencode_handoff;
namespace fs = std::filesystem;

namespace {

// Replaces the file's whole permission set with read, write and execute for the owner only, so the
// launch sees the file as executable.
void write_executable(fs::path const& path, std::string const& text)
{
    // The temporary stream is flushed and closed at the end of this statement, before the
    // permissions change.
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
}

// Returns the whole file as text, or an empty string when nothing could be read.
std::string read(fs::path const& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls every 10 ms for up to 10 seconds. Returns true as soon as the path exists and false once
// the deadline has passed.
bool wait_for_file(fs::path const& path)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(path))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}

// Single quotes wrap the text. An embedded quote becomes a closing quote, a double-quoted quote
// and a reopening quote, so it's comes out as 'it'"'"'s'.
TEST(OpencodeLaunch, QuotesForTheShell)
{
    EXPECT_EQ(shell_quote("plain"), "'plain'");
    EXPECT_EQ(shell_quote("it's"), "'it'\"'\"'s'");
}

TEST(OpencodeLaunch, TerminalRunsTheScriptWhichStartsTheToolAndCleansUp)
{
    ScratchDir scratch;
    auto data = scratch / "data";
    // A folder name with a space and a single quote checks that the working directory survives
    // shell quoting.
    auto work = scratch / "it's a folder";
    fs::create_directories(data);
    fs::create_directories(work);
    auto record = scratch / "tool-args";
    auto tool = scratch / "opencode-real";
    write_executable(tool,
        "#!/bin/sh\npwd > '" + record.string() + ".cwd'\nfor a in \"$@\"; do echo \"$a\"; done > '" + record.string()
            + ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() + "'\n");
    // A link to an executable counts as the tool.
    auto link = scratch / "opencode";
    fs::create_symlink(tool, link);

    CliLaunch launch;
    // The first candidate does not exist, so the launch has to pass over it and take the link.
    launch.tool_candidates = { scratch / "missing", link };
    // /bin/sh stands in for the terminal that runs the generated script.
    launch.terminal_command = { "/bin/sh" };
    ASSERT_FALSE(open_in_opencode_cli(data, work, "ses_abc", launch).is_error());
    ASSERT_TRUE(wait_for_file(record));
    // The working folder comes first, then --session and the session id, one argument per line.
    EXPECT_EQ(read(record), work.string() + "\n--session\nses_abc\n");
    // The tool also ran with that folder as its current directory.
    EXPECT_EQ(read(fs::path(record.string() + ".cwd")), work.string() + "\n");
    // The script removed itself and its folder.
    auto leftovers = [&] {
        int count = 0;
        for (auto const& entry : fs::directory_iterator(data))
            count += entry.path().filename().string().starts_with("opencode-open-");
        return count;
    };
    // The cleanup finishes only after the tool has exited, so it is polled for rather than checked
    // once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (leftovers() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(leftovers(), 0);
}

TEST(OpencodeLaunch, FailuresNameTheirCause)
{
    ScratchDir scratch;
    auto data = scratch / "data";
    fs::create_directories(data);
    auto not_executable = scratch / "opencode";
    std::ofstream(not_executable) << "x";
    // The file exists but has no execute permission, so it must not count as the tool.
    fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);

    CliLaunch launch;
    launch.tool_candidates = { not_executable };
    auto missing = open_in_opencode_cli(data, scratch.path(), "ses_abc", launch);
    ASSERT_TRUE(missing.is_error());
    // A candidate list holding no executable gives cli_not_found.
    EXPECT_EQ(missing.error().user_text, texts::cli_not_found);

    auto tool = scratch / "tool";
    write_executable(tool, "#!/bin/sh\n");
    launch.tool_candidates = { tool };
    // /bin/false exits with a failure status, which must be reported as terminal_failed.
    launch.terminal_command = { "/bin/false" };
    auto refused = open_in_opencode_cli(data, scratch.path(), "ses_abc", launch);
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().user_text, texts::terminal_failed);
    EXPECT_TRUE(fs::is_empty(data)); // script and folder removed again

    // Here the desktop launch is refused with desktop_unsupported, and the support check agrees
    // with it.
    auto desktop = open_in_opencode_desktop(scratch.path());
    ASSERT_TRUE(desktop.is_error());
    EXPECT_EQ(desktop.error().user_text, texts::desktop_unsupported);
    EXPECT_FALSE(opencode_desktop_supported());
}
