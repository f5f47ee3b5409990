#pragma once

#include "backend/backend_start.h"
#include "backend/loopback_client.h"
#include "main/app_handle.h"
#include "opencode_handoff/launch.h"
#include "reach/tailscale_tool.h"
#include "support/app_dirs.h"
#include "support/result.h"

#include <chrono>
#include <filesystem>
#include <optional>

namespace app {

// Time limits and places of the live window, its hooks, the consent poller, the local home's start
// (handed to the local home's services when they are made) and the Tailscale tool's runs. Tests
// register their own as a managed state (other limits, temporary folders); without one the
// defaults below apply.
struct LiveSettings {
    std::chrono::milliseconds consent_poll_interval { 1500 };
    backend::StartLimits start_limits {};
    // How often a started local home is checked for having ended on its own.
    std::chrono::milliseconds home_watch_interval { 1000 };
    // How long the exit waits for the platform's workers once what they wait on has stopped.
    std::chrono::milliseconds workers_exit_limit { 5000 };
    backend::LoopbackLimits loopback {};
    reach::TailscaleLimits tailscale_limits {};
    std::optional<std::filesystem::path> resources_dir {}; // default: beside the program
    std::optional<support::AppDirs> app_dirs {}; // default: from the identifier
    std::optional<std::filesystem::path> downloads_dir {}; // default: the user's Downloads folder
    std::optional<opencode_handoff::CliLaunch> opencode_cli {}; // default: the standard places
};

// The registered settings, or the defaults. Any thread.
LiveSettings const& live_settings(AppHandle const&);

Result<support::AppDirs> resolve_app_dirs(AppHandle const&);
Result<std::filesystem::path> resolve_resources_dir(AppHandle const&);
// The user's Downloads folder as the desktop names it (XDG_DOWNLOAD_DIR of user-dirs.dirs); where
// it names none, "~/Downloads", the folder xdg-user-dirs makes by default. None only without a home.
std::optional<std::filesystem::path> resolve_downloads_dir(AppHandle const&);
opencode_handoff::CliLaunch resolve_opencode_cli(AppHandle const&);

// XDG_DOWNLOAD_DIR read from the text of a user-dirs.dirs file: "$HOME/..." or an absolute
// path in double quotes; "$HOME" alone means no folder of its own.
std::optional<std::filesystem::path> download_dir_from_user_dirs(
    std::string_view text, std::filesystem::path const& home);

}
