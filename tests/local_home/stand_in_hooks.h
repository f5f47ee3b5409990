#pragma once

#include "local_home/services.h"

#include <cstdint>
#include <string>

namespace local_home::testing {

// Every hook of the local home, each a stand-in that does nothing a test would notice: no window,
// no connectors, no tailnet, no welcome mode. The tailnet reads as absent without asking a tool. A test
// replaces those it watches.
inline Hooks stand_in_hooks()
{
    return Hooks {
        .open_live_window = [](std::string const&) -> Result<void> { return {}; },
        .live_address = [] { return std::string(); },
        .set_live_address = [](std::string, std::uint16_t) {},
        .grant_live_origin = [](std::string const&, std::string const&) -> Result<void> { return {}; },
        .open_computers_window = []() -> Result<void> { return {}; },
        .phase_changed = [](std::string const&) {},
        .open_live_login = [](std::uint16_t, std::string const&) -> Result<void> { return {}; },
        .start_connectors = [] {},
        .republish = [](std::uint16_t) {},
        .tailscale_state =
            [] {
                return nlohmann::json { { "state", "missing" } };
            },
        .change_local_reach =
            [](bool) {
                return nlohmann::json { { "ok", false }, { "problem", nullptr } };
            },
        .withdraw_publication = [] {},
        .leave_owner_welcome = [] {},
    };
}

}
