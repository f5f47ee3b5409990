#pragma once

#include "connector/connector_app.h"
#include "platform/workers.h"

#include <string_view>

namespace connector {

// Loads the registrations, takes away the keychain items that earlier pairings gave up on
// (stray_credentials.h), pairs automatically with the local home where it can, and starts
// the connector of every enabled registration that has no child and was not replaced; a
// registration that cannot be started shows "error". Does nothing while
// exiting or under any identifier but the development one. Reports nothing. Holding no lock, it
// first lets the keychain ask the person to unlock the keyring, once, when a credential there is
// needed; then it holds config_lock throughout.
void start_connectors_worker(ConnectorApp const&);

// The name the start-up pass runs under in the platform's workers.
inline constexpr std::string_view startup_pass_worker_name = "connector-pass";

// Runs start_connectors_worker as one of `workers` and returns at once: the exit waits for it as
// for the other workers, once the keychain is shut down and the manager is exiting, which end it.
void spawn_connector_startup_pass(platform::Workers&, ConnectorApp);

}
