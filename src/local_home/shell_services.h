#pragma once

#include "backend/backend_start.h"
#include "local_home/lifecycle_clock.h"
#include "local_home/runtime_program.h"
#include "local_home/shell_state.h"
#include "support/app_dirs.h"
#include "support/result.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace platform {
class Platform;
}
namespace backend {
class Backend;
}
namespace config {
class AppContext;
}

namespace local_home {

// What the shell uses of the live window, the connectors and the tailnet.
// `main` fills in every one, checked once at start-up (verify_hooks), and the shell calls them
// without looking; a test fills every one too. Each runs on the main thread unless it says
// otherwise.
struct ShellHooks {
    // Shows `url` in the live window (creating it when needed).
    std::function<Result<void>(std::string const& url)> open_live_window = {};
    // The live address: what the live window should show, and the local home's port or 0.
    std::function<std::string()> live_address = {};
    std::function<void(std::string address, std::uint16_t port)> set_live_address = {};
    // Grants the live window's run-time permission to a remote origin under `identifier`.
    std::function<Result<void>(std::string const& origin, std::string const& identifier)> grant_live_origin = {};
    // How the shell's commands ask for a start of the local home: spawn_connect_worker, which
    // shows the home when it is up unless a stop, hold or erase comes after `request`; the
    // shell's own tests count the starts asked for instead. Returns at once; any thread.
    std::function<void(StartRequest request)> spawn_connect_worker = {};
    std::function<Result<void>()> open_computers_window = {};
    // Told each phase the local server enters, after the windows were told; any thread.
    std::function<void(std::string const& phase)> phase_changed = {};
    // Points the live window at the home just started on `port`, logged in with `owner_key`.
    // Blocks on the home's reply; never on the main thread.
    std::function<Result<void>(std::uint16_t port, std::string const& owner_key)> open_live_login = {};
    // Starts the connectors of every enabled registration, once a home was started; returns at once.
    std::function<void()> start_connectors = {};
    // Publishes the local home on the tailnet again, now on `port`; returns at once. Any thread.
    std::function<void(std::uint16_t port)> republish = {};
    // The tailnet state report ({"state": "on", ...} when the tailnet is usable); runs the
    // Tailscale tool, so it blocks.
    std::function<nlohmann::json()> tailscale_state = {};
    // Publishes the local home on the tailnet (or withdraws it) and answers the outcome with
    // `ok` and, on failure, `problem`. Blocks.
    std::function<nlohmann::json(bool on)> change_local_reach = {};
    // Withdraws the tailnet publication of the local home when one is recorded (serve off, public-url
    // removed), best effort. Blocks.
    std::function<void()> withdraw_publication = {};
};

// Stops the program, naming the first hook that is not set: every hook is part of the
// application's wiring, so a missing one is a fault of the build, found at start-up.
void verify_hooks(ShellHooks const&);

// The states and facilities the shell's commands work with. All of it lives as long as the
// process; the shell only borrows it.
struct ShellServices {
    platform::Platform& platform;
    ShellState& state;
    backend::Backend& backend;
    config::AppContext const& app;
    // The configuration and data folders of the running identifier.
    std::function<Result<support::AppDirs>()> app_dirs;
    ShellHooks hooks;
    // The resource folder (runtime/ and web/ inside).
    std::function<Result<std::filesystem::path>()> resources_dir = {};
    // The limits of a start of the local home and how often a started one is looked at.
    backend::StartLimits start_limits = {};
    std::chrono::milliseconds home_watch_interval { 1000 };
    // The wall clock and the sleep of the hold timer, the status and erase; tests replace both.
    LifecycleClock clock = {};
    // The time limits of the restore and move programs; tests shrink them.
    RuntimeProgramLimits program_limits = {};
};

}
