#pragma once

#include "commands/command_table.h"
#include "shell/shell_services.h"

namespace shell {

// The bodies of the shell's host commands: windows, links, openers, saved homes, app_info,
// quit_app and those of add_state_commands. `services` outlives the table.
void add_shell_commands(commands::CommandBodies&, ShellServices& services);

// This machine's architecture as the pages name it ("x86_64", "aarch64", ...).
std::string machine_architecture();

}
