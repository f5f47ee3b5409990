#pragma once

#include "local_home/local_home_fixture.h"
#include "shell/shell_commands.h"
#include "shell/shell_windows.h"

// Every command of the desktop client's host, the local home's among them, on the fixture of the
// local home.
class ShellFixture : public LocalHomeFixture {
protected:
    ShellFixture()
        : LocalHomeFixture(shell::add_shell_commands)
    {
    }
};
