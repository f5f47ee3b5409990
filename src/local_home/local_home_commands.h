#pragma once

#include "commands/command_table.h"
#include "local_home/services.h"

namespace local_home {

// The bodies of the local home's commands: its lifecycle, its installation, backups, restore
// and diagnostics. `services` outlives the table.
void add_local_home_commands(commands::CommandBodies&, Services& services);

}
