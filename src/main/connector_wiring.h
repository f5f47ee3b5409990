#pragma once

#include "connector/computer_commands.h"
#include "connector/secret_store.h"
#include "main/app_handle.h"
#include "support/result.h"

#include <memory>
#include <string_view>

namespace app {

// The computer commands' view of the application: the connector's folders and states, and the
// platform's dialogs and windows. Built once when the command handler is installed.
std::shared_ptr<connector::ComputerCommands const> computer_commands(AppHandle const&);

// The application's one keychain, shared by the computer connector and the canary channel, so
// that one prompt is shown at a time and quitting shuts all of it down.
std::shared_ptr<connector::SecretStore> app_keychain();

// The connected-computers window; its questions and choosers belong to it.
inline constexpr std::string_view computers_window_label = "computers";
Result<void> open_computers_window(AppHandle const&);
// One pass that starts the connector of every enabled registration.
void spawn_connectors_worker(AppHandle const&);
// The passes ask the person to unlock the keyring once per launch; this lets the next one ask
// again, for a start the person asked for.
void let_connector_pass_ask_again(AppHandle const&);
// Stops every connector child at exit.
void stop_all_connectors(AppHandle const&);

}
