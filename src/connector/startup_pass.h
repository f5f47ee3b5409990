#pragma once

#include "connector/connector_app.h"

namespace connector {

// Loads the registrations, takes away the keychain items that earlier pairings gave up on
// (stray_credentials.h), pairs automatically with the local home where it can, and starts
// the connector of every enabled registration that has no child and was not replaced; a
// registration that cannot be started shows "error". Does nothing while
// exiting or under any identifier but the development one. Reports nothing. Holding no lock, it
// first lets the keychain ask the person to unlock the keyring, once, when a credential there is
// needed; then it holds config_lock throughout.
void start_connectors_worker(ConnectorApp const&);

// Runs start_connectors_worker on a new detached thread and returns at once.
void spawn_connector_startup_pass(ConnectorApp);

}
