#pragma once

#include "commands/command_table.h"
#include "reach/tailscale_tool.h"
#include "shell/shell_services.h"

namespace reach {

// The bodies of local_server_reach, tailscale_status and discover (local_server_reach_stop is
// the shell's).
// `services` outlives the table.
void add_reach_commands(
    commands::CommandBodies&, shell::ShellServices& services, TailscaleOptions options = default_tailscale_options());

}
