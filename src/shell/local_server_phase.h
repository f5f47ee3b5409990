#pragma once

#include "shell/shell_services.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace shell {

// Stores the phase word ("starting", "running", "failing", "stopped", "off") and then tells every
// window by `local-server://status` with a fresh status object. Any thread.
void set_local_server_phase(ShellServices&, std::string_view phase);

// Stops the local home this application runs and says so: phase "stopped". Any thread.
void stop_local_server(ShellServices&);

// Tells every window one installation step: {step, state} and `reason` only when given. Any thread.
void emit_install_step(ShellServices&, std::string_view step, std::string_view state, std::optional<nlohmann::json> reason = std::nullopt);

}
