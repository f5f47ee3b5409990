#pragma once

#include "commands/command_table.h"
#include "local_home/services.h"
#include "shell/host_state.h"

namespace shell {

// The bodies of the desktop client's host commands: windows, links, openers, saved homes,
// app_info, quit_app, those of add_state_commands and the local home's. `services` and `host`
// outlive the table.
void add_shell_commands(commands::CommandBodies&, local_home::Services& services, HostState& host);

}
