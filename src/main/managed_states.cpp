/*
 * Creates the application's shared states and registers each one under its name in the given
 * registry, so it can later be looked up by type.
 */
#include "main/managed_states.h"

#include "backend/backend_state.h"
#include "local_home/state.h"
#include "main/live_address.h"

namespace app {

void register_managed_states(StateRegistry& states, config::AppContext const& context)
{
    // UpdateGate is registered only under the production identifier.
    if (context.is_production())
        states.manage("UpdateGate", std::make_shared<UpdateGate>());
    states.manage("Backend", std::make_shared<backend::Backend>());
    states.manage("LiveAddress", std::make_shared<LiveAddress>());
    states.manage("LocalHomeState", std::make_shared<local_home::State>());
    states.manage("ConnectorManager", std::make_shared<connector::ConnectorManager>());
}

}
