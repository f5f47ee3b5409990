#pragma once

#include "shell/shell_services.h"

#include <memory>
#include <mutex>

namespace shell::testing {

// Every shell hook, each a stand-in that does nothing a test would notice: no window, no start of
// the home, no tailnet. The tailnet reads as absent without asking a tool, and the connection gate
// is a real one of these hooks' own, so the lifecycle exclusion is taken and let go as in the
// application. A test replaces those it watches.
inline ShellHooks stand_in_hooks()
{
    return ShellHooks {
        .open_live_window = [](std::string const&) -> Result<void> { return {}; },
        .live_address = [] { return std::string(); },
        .set_live_address = [](std::string, std::uint16_t) {},
        .grant_live_origin = [](std::string const&, std::string const&) -> Result<void> { return {}; },
        .spawn_connect_worker = [](StartRequest) {},
        .open_computers_window = []() -> Result<void> { return {}; },
        .local_server_status = [] { return nlohmann::json::object(); },
        .phase_changed = [](std::string const&) {},
        .try_hold_connection_gate
        = [gate = std::make_shared<std::mutex>()] { return std::unique_lock(*gate, std::try_to_lock); },
        .connect_local_backend = [](StartRequest) -> Result<void> { return {}; },
        .tailscale_state =
            [] {
                return nlohmann::json { { "state", "missing" } };
            },
        .change_local_reach =
            [](bool) {
                return nlohmann::json { { "ok", false }, { "problem", nullptr } };
            },
        .withdraw_publication = [] {},
    };
}

}
