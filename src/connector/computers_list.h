#pragma once

#include "connector/connector_app.h"
#include "connector/connector_manager.h"
#include "support/result.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace connector {

// {"computers": [...], "autoPairing": {state, message} or null} for the computers page.
nlohmann::json serialize_computers(std::vector<ComputerView> const&, std::optional<AutoPairStatus> const&);

// The body of computers_get: loads the configuration when it is not yet loaded and lists the
// registrations with their connection and share states. Takes no config_lock, so it answers
// while another command's dialog is open.
Result<nlohmann::json> list_computers(ConnectorApp const&);

}
