/*
 * Builds the plain-text report for support. environment_checks looks for a browser and four
 * command-line tools without running anything, and format_check_lines turns each check into one
 * line. log_tail reads the last lines of the home's log, using only the log's final 256 KiB.
 * diagnostics_report joins a product and architecture header, the home status as compact JSON, the
 * check lines and the log tail. DiagnosticsEnvironment carries the browser variable, HOME and the
 * browser file list, so tests can replace what current() reads from the process.
 */
#include "local_home/diagnostics.h"

#include "config/app_context.h"
#include "local_home/home_status.h"
#include "local_home/texts.h"
#include "places/find_executable.h"
#include "support/regular_file.h"
#include "support/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <sys/utsname.h>
#include <unistd.h>

namespace local_home {

namespace {

namespace fs = std::filesystem;

// A log's end is what support reads; the application's own log lines are short.
constexpr std::uintmax_t log_window = 256 * 1024;

// A missing or unreadable path reads as false through the error code instead of throwing.
bool is_file(fs::path const& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

std::optional<std::string> text_of(std::optional<fs::path> const& path)
{
    if (!path)
        return std::nullopt;
    return path->string();
}

std::optional<std::string> environment_value(char const* name)
{
    char const* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

}

DiagnosticsEnvironment DiagnosticsEnvironment::current()
{
    DiagnosticsEnvironment environment {
        .browser_path = environment_value("PARVEL_BROWSER_PATH"),
        .home = std::nullopt,
        .browser_files
        = { "/usr/bin/chromium", "/usr/bin/google-chrome", "/usr/bin/microsoft-edge", "/usr/bin/brave-browser" },
    };
    if (auto home = environment_value("HOME"))
        environment.home = fs::path(*home);
    return environment;
}

std::optional<fs::path> first_existing_file(std::vector<fs::path> const& folders, std::string_view name)
{
    for (auto const& folder : folders) {
        auto candidate = folder / name;
        if (is_file(candidate))
            return candidate;
    }
    return std::nullopt;
}

std::vector<EnvironmentCheck> environment_checks(DiagnosticsEnvironment const& environment)
{
    std::optional<std::string> browser;
    // The variable's path wins only when it names a regular file; otherwise the fixed list is
    // tried in order and the first regular file found is kept.
    if (environment.browser_path && is_file(*environment.browser_path))
        browser = *environment.browser_path;
    for (auto const& file : environment.browser_files) {
        if (!browser && is_file(file))
            browser = file.string();
    }
    // Each tool is looked up by its program name with the home folder passed along; a path found
    // becomes the check's text, and none leaves the check missing.
    auto tool = [&](std::string_view name) { return text_of(places::find_executable(name, environment.home)); };
    return {
        { std::string(texts::browser_tool_name), browser, std::string(texts::browser_tool_use),
            std::string(texts::browser_tool_hint) },
        { "git", tool("git"), std::string(texts::git_tool_use), std::string(texts::git_tool_hint) },
        { "Claude Code", tool("claude"), std::string(texts::claude_tool_use), std::string(texts::claude_tool_hint) },
        { "OpenCode", tool("opencode"), std::string(texts::opencode_tool_use), std::string(texts::opencode_tool_hint) },
        { "Tailscale", tool("tailscale"), std::string(texts::tailscale_tool_use),
            std::string(texts::tailscale_tool_hint) },
    };
}

std::vector<std::string> format_check_lines(std::vector<EnvironmentCheck> const& checks)
{
    std::vector<std::string> lines;
    for (auto const& check : checks)
        lines.push_back(check.found ? texts::check_found(check.name, *check.found)
                                    : texts::check_missing(check.name, check.use, check.hint));
    return lines;
}

std::string machine_architecture()
{
    struct utsname name { };
    // On failure the report says "unknown" instead of failing itself; "arm64" is reported as
    // "aarch64" so both spellings of the same architecture read alike.
    if (uname(&name) != 0)
        return "unknown";
    std::string machine = name.machine;
    return machine == "arm64" ? "aarch64" : machine;
}

std::string log_tail(fs::path const& log, std::size_t count)
{
    // A FIFO in the log's place must not hold the main thread: it reads as no log.
    auto opened = support::open_regular_for_reading(log);
    if (opened.is_error())
        return {};
    auto const fd = opened.release_value();
    // The size is measured once by seeking to the end. With a 300000-byte log, start is 300000 -
    // 262144 = 37856 and exactly 262144 bytes are asked for.
    auto const end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0)
        return {};
    auto const size = static_cast<std::uintmax_t>(end);
    auto const start = size > log_window ? size - log_window : 0;
    // The home may write on meanwhile: only the window measured here is read.
    std::string bytes(static_cast<std::size_t>(size - start), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        // pread reads at an offset without moving the file position. A signal interruption
        // retries, a read error gives no log, and a file that ends early keeps what was read.
        auto n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {};
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    // A window that starts inside a line starts at the next whole one.
    if (start > 0) {
        auto first_end = bytes.find('\n');
        // A window with no line feed at all is dropped whole, which gives an empty tail.
        bytes.erase(0, first_end == std::string::npos ? bytes.size() : first_end + 1);
    }
    // Checked after the cut, so a multibyte character split at the window's start is discarded
    // with the partial line and does not fail the whole log.
    if (!support::utf8::is_valid(bytes))
        return {};

    // The deque keeps at most `count` lines, and each line past that pushes out the oldest, so a
    // count of 0 gives an empty tail. A final line feed ends the loop without adding an empty
    // line, and a last line with no line feed keeps any carriage return.
    std::deque<std::string> lines;
    std::size_t begin = 0;
    while (begin < bytes.size()) {
        auto end = bytes.find('\n', begin);
        auto line = bytes.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (end != std::string::npos && line.ends_with('\r'))
            line.pop_back();
        lines.push_back(std::move(line));
        if (lines.size() > count)
            lines.pop_front();
        if (end == std::string::npos)
            break;
        begin = end + 1;
    }
    std::string tail;
    for (std::size_t i = 0; i < lines.size(); ++i)
        tail += (i == 0 ? "" : "\n") + lines[i];
    return tail;
}

Result<std::string> diagnostics_report(Services& services, DiagnosticsEnvironment const& environment)
{
    // Without the application folders the whole report fails; a missing log only leaves its
    // section empty.
    auto dirs = TRY(services.app_dirs());
    auto const tail = log_tail(dirs.data_dir / "backend.log");
    auto const status = build_local_home_status(services);
    std::string checks;
    for (auto const& line : format_check_lines(environment_checks(environment))) {
        if (!checks.empty())
            checks += '\n';
        checks += line;
    }
    std::string report = std::string(services.app.product_name()) + " " + services.app.version_text() + " · linux "
        + machine_architecture();
    report += "\n" + std::string(texts::diagnostics_status)
        + status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    report += "\n\n" + std::string(texts::diagnostics_environment) + "\n" + checks;
    report += "\n\n" + std::string(texts::diagnostics_log) + "\n" + tail;
    return report;
}

}
