#include "connector/computers_ui.h"

#include "commands/window_guards.h"

namespace connector {

bool ask_confirmation(
    ComputersUi const& ui, std::string const& title, std::string const& message, std::string const& confirm_label)
{
    return ui.ask_confirmation(title, message, confirm_label);
}

Result<void> recheck_computers_window(ComputersUi const& ui, std::string const& label)
{
    return commands::guard_computers_window(ui.current_window(label), ui.is_app_local_url);
}

}
