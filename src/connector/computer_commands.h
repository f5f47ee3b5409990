#pragma once

#include "commands/command_table.h"
#include "connector/computers_ui.h"
#include "connector/connector_app.h"
#include "support/result.h"

#include <functional>
#include <memory>

namespace connector {

// What the computer commands work with; lives as long as the process. The application fills in
// the dialogs and the window opener, checked once at start-up (add_computer_commands).
struct ComputerCommands {
    ConnectorApp app;
    ComputersUi ui;
    // Opens or brings forward the computers window (main thread).
    std::function<Result<void>()> open_computers_window;
};

// Stops the program, naming the first dialog or opener of `commands` that is not set.
void verify_computer_commands(ComputerCommands const& commands);

// The bodies of the computer commands. The table checks the calling window before each runs;
// pair_link_take is the shell's.
void add_computer_commands(commands::CommandBodies&, std::shared_ptr<ComputerCommands const> commands);

}
