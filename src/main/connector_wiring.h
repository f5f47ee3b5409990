#pragma once

#include "connector/computer_commands.h"
#include "main/app_handle.h"

#include <memory>

namespace app {

// The computer commands' view of the application: the connector's folders and states, and the
// platform's dialogs and windows. Built once when the command handler is installed.
std::shared_ptr<connector::ComputerCommands const> computer_commands(AppHandle const&);

}
