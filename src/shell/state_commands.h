#pragma once

#include "commands/command_table.h"
#include "local_home/state.h"
#include "shell/host_state.h"

namespace shell {

// The bodies that only read or change the host's state or the local home's: pair_link_take,
// link_take, welcome_mode_take, keep_running, local_server_cancel and local_server_reach_stop.
// Both states outlive the table.
void add_state_commands(commands::CommandBodies&, HostState& host, local_home::State& home);

}
