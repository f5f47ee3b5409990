#pragma once

#include "reach/local_home.h"
#include "reach/tailscale_tool.h"

#include <cstdint>
#include <functional>
#include <string_view>

namespace reach {

// Publishes the local home again after it came up on `port` while a publication is recorded
// for another port: replaces this application's handler (the one for the recorded `reachPort`
// on the port of `publicUrl`), then records `reachPort` and, when the address changed,
// `publicUrl` and `public-url`. A publication withdrawn meanwhile is not recorded again.
// Failures leave the records as they were. `stop_requested` ends the run early (the
// application quits). Blocks for the whole run.
void republish_reach_worker(LocalHome&, std::uint16_t port, std::function<bool()> const& stop_requested,
    TailscaleOptions const& = default_tailscale_options());

// The name republishers run under in the platform's workers (tests wait for none before their
// states go).
inline constexpr std::string_view republisher_worker_name = "reach-republish";

// Runs republish_reach_worker on one of the platform's workers, which borrows `home`: it must
// live as long as the process. Any thread.
void spawn_republisher(LocalHome&, std::uint16_t port, std::function<bool()> stop_requested,
    TailscaleOptions options = default_tailscale_options());

}
