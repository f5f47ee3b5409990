#pragma once

#include "local_home/services.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace local_home {

// Stores the phase word ("starting", "running", "failing", "stopped", "off") and then tells every
// window by `local-server://status` with a fresh status object; once the application exits, the
// windows are no longer told. Any thread.
void set_local_home_phase(Services&, std::string_view phase);

// Like set_local_home_phase with "failing", keeping `failure` (the start's error text) for
// the status object's `failure`. Any thread.
void set_local_home_failing(Services&, std::string_view failure);

// Tells every window one installation step: {step, state} and `reason` only when given; nothing
// once the application exits. Any thread.
void emit_install_step(
    Services&, std::string_view step, std::string_view state, std::optional<nlohmann::json> reason = std::nullopt);

}
