#pragma once

#include "commands/window_guards.h"
#include "platform/types.h"
#include "support/result.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace connector {

// What the computer commands need of the desktop: the confirmation dialog, the folder chooser
// and the calling window as it is now. `main` fills every member with the platform (checked at
// start-up, add_computer_commands); tests script it.
// Every member may block and is called only from the blocking pool, never on the main thread.
struct ComputersUi {
    // A warning dialog with `confirm_label` and "取消": Confirmed only for the confirm button,
    // Unanswered when the exit ended it (platform::Confirmation).
    std::function<platform::Confirmation(
        std::string const& title, std::string const& message, std::string const& confirm_label)>
        ask_confirmation;
    // One folder, no starting folder: no path when cancelled, unanswered when the exit ended it.
    std::function<platform::FileChoice(std::string const& title)> choose_folder;
    // The window with this label and its current address (empty when it cannot be read).
    std::function<platform::CallingWindow(std::string const& label)> current_window;
    commands::AppLocalUrlTest is_app_local_url;
};

// Goes on only when the person confirms. Their refusal fails with `declined`; a question the exit
// ended fails with "App 正在退出", as nobody declined: the caller records nothing either way.
Result<void> ask_confirmation(ComputersUi const&, std::string const& title, std::string const& message,
    std::string const& confirm_label, Error declined);

// The computers-window guard once more, on the window's address as it is now: a dialog may have
// let the page navigate away.
Result<void> recheck_computers_window(ComputersUi const&, std::string const& label);

}
