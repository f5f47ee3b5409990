#pragma once

#include "reach/serve_port.h"
#include "reach/tailscale_tool.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace reach {

// Why a publication did not happen.
struct ServeError {
    enum class Kind {
        Unavailable, // no tool, no readable status, tailnet not running or no usable own name
        Failed, // both ports taken, the run could not be started or watched, or it failed plainly
        Stopped, // the stop check said so while `serve` ran
        Incomplete, // out of time, or an approval or HTTPS certificates are needed
    };
    Kind kind = Kind::Failed;
    std::optional<std::string> login_url = {}; // Incomplete: the login address seen, if any

    // The `problem` of a failed reach change: {"reason": "notConnected", "app": ...},
    // {"reason": "serve"}, {"reason": "stopped"} or {"reason": "https", "url": address or null}.
    nlohmann::json problem() const;
};

using ServeOutcome = std::variant<std::string, ServeError>; // the published address, or why not

// Publishes http://127.0.0.1:<local_port> on this computer's tailnet name with `serve --bg` on
// the first usable HTTPS port (choose_https_port; `own` lets a republish replace its old
// handler). `report_login` is called once with the first login address the run prints; after
// it the run may take `serve_login` instead of `serve`. The stop check is asked at every poll;
// when it says stop, or the time is up, the run is killed and reaped. Blocks for the whole run.
ServeOutcome publish_with_tailscale_serve(std::uint16_t local_port,
    std::function<void(std::string const&)> const& report_login, std::function<bool()> const& stop_requested,
    TailscaleOptions const&, std::optional<OwnHandler> const& own = std::nullopt);

}
