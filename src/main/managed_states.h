#pragma once

#include "config/app_context.h"
#include "connector/connector_manager.h"
#include "main/state_registry.h"
#include "stable_update/update_gate.h"

namespace app {

using stable_update::UpdateGate;

// Registers every managed state once, in start-up order: UpdateGate (production identifier
// only), Backend, LiveAddress, LocalHomeState, ConnectorManager.
void register_managed_states(StateRegistry&, config::AppContext const&);

}
