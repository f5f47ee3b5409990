#pragma once

#include "commands/command_table.h"
#include "reach/local_home.h"
#include "reach/tailscale_tool.h"

namespace reach {

// The bodies of local_server_reach, tailscale_status and discover (local_server_reach_stop is
// the shell's).
// `home` outlives the table.
void add_reach_commands(
    commands::CommandBodies&, LocalHome& home, TailscaleOptions options = default_tailscale_options());

}
