/*
 * Opens a session in the OpenCode command-line tool. It finds the tool, writes a one-shot shell
 * script into a fresh 0700 folder under the data folder, and runs it in the configured terminal
 * emulator. The script deletes itself and its folder before exec'ing the tool. Failures here
 * delete those files themselves: a failed write, a failed spawn, or a terminal that exits with
 * failure inside the settle window. The desktop path always fails as Unsupported, and a terminal
 * still running after the window is handed to a detached reaper thread.
 */
#include "opencode_handoff/launch.h"

#include "opencode_handoff/texts.h"
#include "platform/detached_thread.h"
#include "support/fd_io.h"
#include "support/identifiers.h"
#include "support/process.h"
#include "support/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace opencode_handoff {

namespace {

namespace fs = std::filesystem;

// stat follows links, so a link to an executable counts. Any one of the owner, group or other
// execute bits is enough, and candidates that stat cannot read are skipped. An empty list gives
// nullopt.
std::optional<fs::path> find_tool(std::vector<fs::path> const& candidates)
{
    for (auto const& candidate : candidates) {
        struct stat info { };
        if (::stat(candidate.c_str(), &info) != 0)
            continue;
        if (S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0)
            return candidate;
    }
    return std::nullopt;
}

// The user sees the generic file_error text. The detail reads "what path: strerror", for example
// "mkdir /d/opencode-open-x: File exists".
Error system_error(std::string_view what, int error_number, fs::path const& path)
{
    return Error::make(ErrorCode::Io, std::string(texts::file_error),
        std::string(what) + " " + path.string() + ": " + std::strerror(error_number));
}

// Errors are ignored because either may already be gone. The script goes first because the folder
// can only be removed once it is empty.
void remove_launch(fs::path const& script, fs::path const& dir)
{
    std::error_code ignored;
    fs::remove(script, ignored);
    fs::remove(dir, ignored);
}

Result<void> write_script(fs::path const& path, std::string const& text)
{
    // O_EXCL with O_NOFOLLOW refuses any file or link already in the script's place. O_CLOEXEC
    // keeps this descriptor out of the spawned terminal.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (fd < 0)
        return system_error("open", errno, path);
    UniqueFd owner(fd);
    if (auto written = support::write_all(owner.get(), text); written.is_error())
        return Error::make(
            ErrorCode::Io, std::string(texts::file_error), path.string() + ": " + written.error().detail);
    // The umask may have taken bits away; the script must be runnable by its owner.
    if (::fchmod(owner.get(), 0700) != 0)
        return system_error("fchmod", errno, path);
    return {};
}

}

bool opencode_desktop_supported()
{
    return false;
}

Result<void> open_in_opencode_desktop(fs::path const&)
{
    return Error::make(ErrorCode::Unsupported, std::string(texts::desktop_unsupported));
}

// The order matters because find_tool takes the first hit. The per-user install is listed only
// when the home folder is known, and /usr/bin comes last.
CliLaunch CliLaunch::standard(std::optional<fs::path> const& home)
{
    CliLaunch launch;
    launch.tool_candidates = { "/opt/homebrew/bin/opencode", "/usr/local/bin/opencode" };
    if (home)
        launch.tool_candidates.push_back(*home / ".opencode/bin/opencode");
    launch.tool_candidates.push_back("/usr/bin/opencode");
    return launch;
}

// Inside single quotes sh takes every byte literally, so only the quote itself needs care: close,
// emit a double-quoted quote, reopen. For example, it's becomes 'it'"'"'s', and an empty text
// gives ''.
std::string shell_quote(std::string_view text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\"'\"'";
        else
            quoted += c;
    }
    quoted += "'";
    return quoted;
}

std::string launch_script(
    fs::path const& launch_dir, fs::path const& working_dir, fs::path const& tool, std::string_view native_session_id)
{
    std::string script = "#!/bin/sh\n";
    // $0 is the script's own path. It is removed first, so the file is gone even when cd or exec
    // fails later.
    script += "/bin/rm -f -- \"$0\"\n";
    // rmdir succeeds only once the folder is empty, which the line above ensures. "|| :" keeps a
    // failure from stopping the script.
    script += "/bin/rmdir -- " + shell_quote(launch_dir.string()) + " 2>/dev/null || :\n";
    // Without the folder the tool would start somewhere else, so the script stops with status 1.
    script += "cd " + shell_quote(working_dir.string()) + " || exit 1\n";
    // exec replaces the shell, so nothing runs after the tool. The working folder is also given as
    // the tool's first argument.
    script += "exec " + shell_quote(tool.string()) + " " + shell_quote(working_dir.string()) + " --session "
        + shell_quote(native_session_id) + "\n";
    return script;
}

Result<void> open_in_opencode_cli(
    fs::path const& data_dir, fs::path const& working_dir, std::string_view native_session_id, CliLaunch const& launch)
{
    auto tool = find_tool(launch.tool_candidates);
    if (!tool)
        return Error::make(ErrorCode::NotFound, std::string(texts::cli_not_found));
    // The paths go into the script text, so names that are not UTF-8 are refused before anything
    // is created.
    if (!support::utf8::is_valid(working_dir.string()))
        return Error::make(ErrorCode::InvalidData, std::string(texts::working_dir_invalid));
    // The fresh identifier names the folder, and mkdir fails on an existing one, so two launches
    // never share a folder.
    auto name = TRY(support::new_connector_id());
    auto launch_dir = data_dir / ("opencode-open-" + name);
    if (!support::utf8::is_valid(launch_dir.string()))
        return Error::make(ErrorCode::InvalidData, std::string(texts::launch_dir_invalid));
    if (::mkdir(launch_dir.c_str(), 0700) != 0)
        return system_error("mkdir", errno, launch_dir);
    auto script = launch_dir / "OpenCode.sh";
    if (auto written = write_script(script, launch_script(launch_dir, working_dir, *tool, native_session_id));
        written.is_error()) {
        // The script may not exist, but the folder does, so both removals are attempted.
        remove_launch(script, launch_dir);
        return written.release_error();
    }

    support::SpawnOptions options;
    // With the defaults the command becomes {"x-terminal-emulator", "-e", "<launch
    // dir>/OpenCode.sh"}.
    options.argv = launch.terminal_command;
    options.argv.push_back(script.string());
    options.stdout_spec = support::StdioMode::Null;
    options.stderr_spec = support::StdioMode::Null;
    // The terminal is the user's now: it stays open when the application quits.
    options.lifetime = support::ChildLifetime::Independent;
    auto terminal = support::Child::spawn(std::move(options));
    if (terminal.is_error()) {
        remove_launch(script, launch_dir);
        return Error::make(ErrorCode::Failed, std::string(texts::terminal_failed), terminal.error().detail);
    }
    auto child = terminal.release_value();
    // A terminal that ends at once tells us whether it took the script; one that keeps running
    // has it open, and is left to run on its own.
    auto const deadline = std::chrono::steady_clock::now() + launch.terminal_settle;
    while (std::chrono::steady_clock::now() < deadline) {
        auto status = child.try_wait();
        if (status.is_error())
            break;
        if (status.value()) {
            // A clean exit counts as success, and the script's files are left for the script
            // itself to remove.
            if (status.value()->is_success())
                return {};
            // A failing exit inside the window means the files may still be there, so they are
            // removed here.
            remove_launch(script, launch_dir);
            return Error::make(ErrorCode::Failed, std::string(texts::terminal_failed));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // After release the pid is reaped by a detached thread whenever the terminal ends. waitpid is
    // retried only while it is interrupted by a signal.
    pid_t pid = child.release();
    platform::spawn_detached("opencode-reap", [pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    });
    return {};
}

}
