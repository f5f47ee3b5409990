#pragma once

#include "connector/connector_app.h"
#include "connector/connector_manager.h"
#include "connector/connector_process.h"
#include "connector/line_protocol.h"
#include "connector/registration.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace connector {

// What one supervisor thread owns.
struct SupervisorContext {
    ConnectorLines lines;
    ConnectorApp app;
    Registration registration;
    std::filesystem::path dir; // the connections folder
    std::uint64_t sequence = 0;
};

// The next item of the child's output. While the child is silent it wakes every supervisor
// wake-up and gives the end of lines once the entry is gone, belongs to another run, has no
// child or its child has exited.
LineItem wait_for_line(ConnectorLines&, ConnectorManager&, std::string const& home_instance_id, std::uint64_t sequence);

// Applies a child's share report to a connection entry, as far as the share's state allows.
void apply_share_report(Connection&, PreviewReport const&);

// Runs on its own thread until its child run ends: applies state and preview lines to the
// connection entry and handles a revocation by the home. Never restarts a child.
void connector_supervisor(SupervisorContext);

// Starts connector_supervisor on a new detached thread.
void spawn_connector_supervisor(SupervisorContext);

// Sets the exiting flag, then stops every child in ascending order of its home under the state
// lock, each up to the stop grace before it is killed. Blocks; called on the main thread at exit
// and before an update's restart.
void stop_all_connectors(ConnectorManager&);

// The exit path of the application: sets the exiting flag, so that work whose keychain call the
// exit ends asks the person nothing more; shuts the keychain down, so that a revocation holding
// the state lock while the Secret Service does not answer lets go at once; then stops every child.
void stop_all_connectors(ConnectorApp const&);

}
