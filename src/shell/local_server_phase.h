#pragma once

#include "shell/shell_services.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace shell {

// Stores the phase word ("starting", "running", "failing", "stopped", "off") and then tells every
// window by `local-server://status` with a fresh status object; once the application exits, the
// windows are no longer told. Any thread.
void set_local_server_phase(ShellServices&, std::string_view phase);

// Like set_local_server_phase with "failing", keeping `failure` (the start's error text) for
// the status object's `failure`. Any thread.
void set_local_server_failing(ShellServices&, std::string_view failure);

// Stops the local home this application runs, ends a start of it still under way or waiting
// for ConnectionGate, and says so: phase "stopped". Answers the start request of right after
// the stop, for work that stops the home and starts it again once it is done: a stop, hold or
// erase that comes meanwhile wins over that start. Any thread.
StartRequest stop_local_server(ShellServices&);

// The lifecycle exclusion for work that stops the home and then changes its folder: ConnectionGate
// taken without waiting, to be kept until that work is done, or the busy text when a connect flow
// holds it. Without the hook (a shell on its own) an empty lock. Any thread.
Result<std::unique_lock<std::mutex>> hold_lifecycle_exclusion(ShellServices&);

// Tells every window one installation step: {step, state} and `reason` only when given; nothing
// once the application exits. Any thread.
void emit_install_step(
    ShellServices&, std::string_view step, std::string_view state, std::optional<nlohmann::json> reason = std::nullopt);

}
