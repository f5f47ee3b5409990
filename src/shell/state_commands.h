#pragma once

#include "commands/command_table.h"
#include "local_home/shell_state.h"

namespace shell {

// The bodies that only read or change ShellState: pair_link_take, link_take, welcome_mode_take,
// keep_running, local_server_cancel and local_server_reach_stop. `state` outlives the table.
void add_state_commands(commands::CommandBodies&, local_home::ShellState& state);

}
