#pragma once

#include "main/app_handle.h"
#include "platform/types.h"

#include <string>

// The application's own submenu ("开发版", or "工作区" under the production identifier) and
// what its items do.
namespace app {

platform::Submenu build_app_submenu(bool production);

// The project's release pages on the code host.
inline constexpr std::string_view releases_page = "https://code.example.net/lumaq/parvel/releases";

// Main thread. Ids it does not know are ignored; failures go to standard error.
void handle_menu_event(AppHandle const&, std::string const& id);

}
