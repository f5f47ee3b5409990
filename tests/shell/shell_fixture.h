#pragma once

#include "local_home/local_home_fixture.h"
#include "shell/host_state.h"
#include "shell/shell_commands.h"
#include "shell/shell_windows.h"

// The host's state, made before the local home's fixture whose command table takes it.
struct ShellHost {
    shell::HostState host;
};

// Every command of the desktop client's host, the local home's among them, on the fixture of the
// local home, with the host's state wired as the application wires it.
class ShellFixture : protected ShellHost, public LocalHomeFixture {
protected:
    ShellFixture()
        : LocalHomeFixture([this](commands::CommandBodies& bodies, local_home::Services& services) {
            shell::add_shell_commands(bodies, services, host);
        })
    {
        services.hooks.leave_owner_welcome = [this] { shell::leave_owner_welcome(host); };
    }
};
