/*
 * Tests three things. log_tail keeps only the last forty lines of a log. environment_checks looks
 * for a browser and tools while PATH is narrowed. The prefs window's diagnostics report is
 * assembled in order. The report test rebuilds the expected status with build_local_home_status
 * and compares it with the JSON embedded in the report, ignoring the sequence member.
 */
#include "local_home/diagnostics.h"
#include "local_home/home_status.h"
#include "local_home_fixture.h"

#include <fstream>

namespace fs = std::filesystem;

namespace {

void write(fs::path const& path, std::string const& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string numbered_lines(int from, int to, char const* end = "\n")
{
    std::string text;
    for (int i = from; i <= to; ++i)
        text += "line " + std::to_string(i) + end;
    return text;
}

}

TEST(Diagnostics, LogTailKeepsTheLastFortyLines)
{
    ScratchDir scratch;
    auto const log = scratch.path() / "backend.log";
    struct Case {
        char const* name;
        std::optional<std::string> content; // none: no file
        std::string expected;
    };
    // Drops the final newline, because the expected tail has none after its last line.
    auto joined = [](int from, int to) {
        auto text = numbered_lines(from, to);
        text.pop_back();
        return text;
    };
    Case const cases[] = {
        { "ten lines", numbered_lines(1, 10), joined(1, 10) },
        { "forty-five lines", numbered_lines(1, 45), joined(6, 45) },
        { "carriage returns dropped, last line unfinished", numbered_lines(1, 2, "\r\n") + "line 3", joined(1, 3) },
        { "empty", "", "" },
        { "missing", std::nullopt, "" },
        { "not text", std::string("line 1\n\xff\xfe\n"), "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log);
        if (c.content)
            write(log, *c.content);
        EXPECT_EQ(local_home::log_tail(log), c.expected);
    }

    // A large log is read only at its end, starting with its next whole line.
    std::string big(1024 * 1024, 'x');
    big += "\n" + numbered_lines(1, 50);
    write(log, big);
    EXPECT_EQ(local_home::log_tail(log), joined(11, 50));
}

TEST(Diagnostics, ChecksLookForTheBrowserAndTools)
{
    ScratchDir scratch;
    auto const bin = scratch.path() / "home/.local/bin";
    write(bin / "opencode", "");
    write(bin / "tailscale", "");
    write(scratch.path() / "usr/bin/chromium", "");
    write(scratch.path() / "own-browser", "");

    local_home::DiagnosticsEnvironment environment {
        .browser_path = (scratch.path() / "missing-browser").string(),
        .home = scratch.path() / "home",
        .browser_files = { scratch.path() / "usr/bin/google-chrome", scratch.path() / "usr/bin/chromium" },
    };
    // Only the home's own folders may hold the tools here.
    auto const saved_path = std::getenv("PATH") ? std::string(std::getenv("PATH")) : std::string();
    // PATH points at a folder with nothing in it, so only the listed files and the home's
    // .local/bin can be found. PATH is restored before any assertion can stop the test.
    setenv("PATH", (scratch.path() / "empty").c_str(), 1);
    auto checks = local_home::environment_checks(environment);
    environment.browser_path = (scratch.path() / "own-browser").string();
    auto own_browser = local_home::environment_checks(environment);
    setenv("PATH", saved_path.c_str(), 1);

    ASSERT_EQ(checks.size(), 5u);
    auto lines = local_home::format_check_lines(checks);
    // The browser_path file is missing, so the search falls to browser_files in order;
    // google-chrome does not exist, so chromium is reported.
    EXPECT_EQ(lines[0], "✓ Chrome 一类浏览器：" + (scratch.path() / "usr/bin/chromium").string())
        << "a missing PARVEL_BROWSER_PATH falls back";
    EXPECT_EQ(lines[3], "✓ OpenCode：" + (bin / "opencode").string());
    // Whether Claude Code is found depends on the machine, so its line is compared only when the
    // check found nothing.
    if (!checks[2].found) {
        EXPECT_EQ(lines[2],
            "✗ Claude Code：没有找到（agent 用 Claude Code 当执行引擎要用；按 Anthropic 的说明安装，并运行 claude "
            "登录）");
    }
    EXPECT_EQ(lines[4], "✓ Tailscale：" + (bin / "tailscale").string());
    EXPECT_EQ(own_browser[0].found, (scratch.path() / "own-browser").string());
}

TEST_F(LocalHomeFixture, DiagnosticsReportNamesThisSystemStatusToolsAndLog)
{
    write(data_dir() / "backend.log", "started\r\nlistening\n");
    state.set_phase("running");
    open_window("prefs");
    auto report = ok("prefs", "local_server_diagnostics").get<std::string>();
    // The report's first line gives the app version, the system and the machine architecture.
    auto const first_line = "Parvel " + app.version_text() + " · linux " + local_home::machine_architecture();
    // The status line is the shell's own status object, as local_server_status answers it, but
    // for its number.
    auto expected_status = local_home::build_local_home_status(services);
    expected_status.erase("sequence");
    auto const status_prefix = first_line + "\n状态：";
    ASSERT_TRUE(report.starts_with(status_prefix)) << report;
    auto const status_end = report.find('\n', status_prefix.size());
    auto status = Json::parse(report.substr(status_prefix.size(), status_end - status_prefix.size()));
    EXPECT_EQ(status.at("phase"), "running");
    status.erase("sequence");
    EXPECT_EQ(status, expected_status);
    auto const after_status = report.substr(status_end);
    EXPECT_TRUE(after_status.starts_with("\n\n这台电脑上的环境：\n✓ Chrome 一类浏览器：")
        || after_status.starts_with("\n\n这台电脑上的环境：\n✗ Chrome 一类浏览器："))
        << report;
    EXPECT_TRUE(report.ends_with("\n\n后端日志（末尾）：\nstarted\nlistening")) << report;
    auto environment_at = report.find("这台电脑上的环境：\n");
    auto log_at = report.find("\n\n后端日志");
    auto check_block = report.substr(environment_at, log_at - environment_at);
    // The block runs from the environment heading to just before the blank line. It holds five
    // newlines: one ends the heading and four separate the five check lines.
    EXPECT_EQ(std::count(check_block.begin(), check_block.end(), '\n'), 5);
}
