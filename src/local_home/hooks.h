#pragma once

#include "local_home/state.h"
#include "support/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace local_home {

// What the local home and the desktop client's host use of the live window, the connectors, the
// tailnet and the host's own state. `main` fills in every one, checked once at start-up
// (verify_hooks), and the local home calls them without looking; a test fills every one too.
// Each runs on the main thread unless it says otherwise.
struct Hooks {
    // Shows `url` in the live window (creating it when needed).
    std::function<Result<void>(std::string const& url)> open_live_window = {};
    // The live address: what the live window should show, and the local home's port or 0.
    std::function<std::string()> live_address = {};
    std::function<void(std::string address, std::uint16_t port)> set_live_address = {};
    // Grants the live window's run-time permission to a remote origin under `identifier`.
    std::function<Result<void>(std::string const& origin, std::string const& identifier)> grant_live_origin = {};
    std::function<Result<void>()> open_computers_window = {};
    // Told each phase the local home enters, after the windows were told; any thread.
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
    // Leaves "owner" as the mode the welcome window takes next: an erase's, just before it brings
    // that window forward. Any thread.
    std::function<void()> leave_owner_welcome = {};
};

// Stops the program, naming the first hook that is not set: every hook is part of the
// application's wiring, so a missing one is a fault of the build, found at start-up.
void verify_hooks(Hooks const&);

}
