#pragma once

#include "local_home/shell_services.h"

#include <cstdint>
#include <string>

namespace local_home::testing {

// Every shell hook, each a stand-in that does nothing a test would notice: no window, no start of
// the home, no connectors, no tailnet. The tailnet reads as absent without asking a tool. A test
// replaces those it watches.
inline ShellHooks stand_in_hooks()
{
    return ShellHooks {
        .open_live_window = [](std::string const&) -> Result<void> { return {}; },
        .live_address = [] { return std::string(); },
        .set_live_address = [](std::string, std::uint16_t) {},
        .grant_live_origin = [](std::string const&, std::string const&) -> Result<void> { return {}; },
        .spawn_connect_worker = [](StartRequest) {},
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
    };
}

}
