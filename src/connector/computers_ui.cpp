/*
 * Wraps the confirmation dialog's answer in a Result, and applies the computers-window guard again
 * to the window as it is now.
 */
#include "connector/computers_ui.h"

#include "commands/window_guards.h"
#include "connector/errors.h"
#include "connector/texts.h"

namespace connector {

Result<void> ask_confirmation(ComputersUi const& ui, std::string const& title, std::string const& message,
    std::string const& confirm_label, Error declined)
{
    switch (ui.ask_confirmation(title, message, confirm_label)) {
    case platform::Confirmation::Confirmed:
        return {};
    case platform::Confirmation::Refused:
        return declined;
    case platform::Confirmation::Unanswered:
        break;
    }
    // Reached only for Unanswered: nobody declined, so `declined` is not used, and the exit's own
    // text is returned instead.
    return fail(texts::app_exiting, "the exit ended the question");
}

Result<void> recheck_computers_window(ComputersUi const& ui, std::string const& label)
{
    return commands::guard_computers_window(ui.current_window(label), ui.is_app_local_url);
}

}
