#pragma once

#include "support/result.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Opening a session's working folder in OpenCode on this computer.
namespace opencode_handoff {

// There is no OpenCode desktop application to hand a session to on this system: always false.
bool opencode_desktop_supported();

// Fails with texts::desktop_unsupported while the desktop application is not supported.
Result<void> open_in_opencode_desktop(std::filesystem::path const& working_dir);

// How the command-line tool is found and started; tests give their own.
struct CliLaunch {
    // Tried in order; the first regular file (links followed) with an execute bit wins.
    std::vector<std::filesystem::path> tool_candidates;
    // The terminal emulator's command line; the launch script's path is appended.
    std::vector<std::string> terminal_command { "x-terminal-emulator", "-e" };
    // A terminal still running after this long has taken the script; one that failed earlier
    // did not.
    std::chrono::milliseconds terminal_settle { 2000 };

    // /opt/homebrew/bin, /usr/local/bin, ~/.opencode/bin and /usr/bin, each with "opencode".
    static CliLaunch standard(std::optional<std::filesystem::path> const& home);
};

// Writes a launch script into a fresh private folder of the data folder and runs it in the
// user's terminal emulator; the script removes itself and its folder, then starts the tool in
// `working_dir` on the native session. Blocks: call it from a worker.
Result<void> open_in_opencode_cli(std::filesystem::path const& data_dir, std::filesystem::path const& working_dir,
    std::string_view native_session_id, CliLaunch const& launch);

// The text in single quotes for /bin/sh, each "'" written as '"'"'.
std::string shell_quote(std::string_view text);

// The launch script: remove itself and its folder, enter the working folder, start the tool.
std::string launch_script(std::filesystem::path const& launch_dir, std::filesystem::path const& working_dir,
    std::filesystem::path const& tool, std::string_view native_session_id);

}
