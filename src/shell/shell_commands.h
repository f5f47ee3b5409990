#pragma once

#include "commands/command_table.h"
#include "local_home/shell_services.h"

namespace shell {

// The bodies of the shell's host commands: windows, links, openers, saved homes, app_info,
// quit_app and those of add_state_commands. `services` outlives the table.
void add_shell_commands(commands::CommandBodies&, local_home::ShellServices& services);

}
