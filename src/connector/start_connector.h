#pragma once

#include "connector/connector_app.h"
#include "connector/connector_manager.h"
#include "connector/connector_process.h"
#include "connector/registration.h"
#include "support/result.h"

#include <filesystem>

namespace connector {

// Whether a start of the registration would start a child: enabled, no child recorded, and its
// connection not replaced. With the state locked.
bool needs_connector(ConnectorState const&, Registration const&);

// Starts the long-running child of an enabled registration, records it as a new connection run
// and hands its output to a supervisor. Does nothing (and succeeds) while exiting, for a
// disabled registration, while a child is recorded, and for a connection that was replaced.
// Callers hold config_lock; blocks while the child starts.
Result<void> start_connector(
    ConnectorApp const&, Registration const&, ConnectorRuntime const&, std::filesystem::path const& dir);

}
