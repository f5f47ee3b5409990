#pragma once

#include "backend/loopback_client.h"
#include "opencode_handoff/launch.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace opencode_handoff {

// What the live window's hook knows when a page asks for a hand-off.
struct HandoffContext {
    std::optional<std::uint16_t> local_home_port; // the running local home's, if any
    std::optional<std::string> page_url; // the live window's current address, if readable
    std::string live_address;
    std::filesystem::path data_dir;
    CliLaunch cli;
    backend::LoopbackLimits limits {};
};

enum class HandoffOutcome {
    Dropped, // a check failed; nothing happened and nothing is said
    Opened,
};

// Checks the page, the request and the session with the home, then opens the session's
// working folder in OpenCode. A launch failure is the error; every failed check is Dropped.
// Blocks: call it from the blocking pool.
Result<HandoffOutcome> hand_off_session(HandoffContext const&, std::string_view requested_url);

// hand_off_session, with a launch failure written to standard error as one line.
void open_session_in_opencode(HandoffContext const&, std::string_view requested_url);

}
