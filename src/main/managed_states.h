#pragma once

#include "config/app_context.h"
#include "connector/connector_manager.h"
#include "main/state_registry.h"

#include <atomic>

namespace app {

// FIXME: stands in for the update gate until self-update lands: the busy flag alone.
struct UpdateGate {
    std::atomic<bool> busy { false };
};

// Registers every managed state once, in start-up order: UpdateGate (production identifier
// only), Backend, ConnectionGate, LiveAddress, ShellState, ConnectorManager.
void register_managed_states(StateRegistry&, config::AppContext const&);

}
