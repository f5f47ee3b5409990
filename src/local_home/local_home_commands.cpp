/*
 * Registers the local home's command bodies in one table by handing it to the lifecycle, install
 * and backup adders in turn.
 */
#include "local_home/local_home_commands.h"

#include "local_home/backup_commands.h"
#include "local_home/home_install.h"
#include "local_home/lifecycle_commands.h"

namespace local_home {

void add_local_home_commands(commands::CommandBodies& bodies, Services& services)
{
    add_lifecycle_commands(bodies, services);
    add_install_command(bodies, services);
    add_backup_commands(bodies, services);
}

}
