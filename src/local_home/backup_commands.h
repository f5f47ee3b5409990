#pragma once

#include "commands/command_table.h"
#include "local_home/services.h"

namespace local_home {

// The bodies of local_server_backup, local_server_backups_set, local_server_diagnostics and
// local_server_restore. `services` outlives the table.
void add_backup_commands(commands::CommandBodies&, Services& services);

}
