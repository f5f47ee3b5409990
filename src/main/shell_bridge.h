#pragma once

#include "local_home/shell_services.h"
#include "main/app_handle.h"
#include "support/result.h"

#include <string_view>

// The shell's view of the application: its states, folders and the live window's hooks.
namespace app {

// Once, at start-up, before the handlers: makes the shell's services, with every hook checked,
// and registers them with the managed states, so the shell's command bodies and the handlers
// here share one. Main thread.
void register_shell_services(AppHandle const&);

// The services registered at start-up. Any thread.
local_home::ShellServices& shell_services(AppHandle const&);

// What the shell uses of the live window, the connectors and the tailnet.
local_home::ShellHooks live_shell_hooks(AppHandle const&);

Result<void> show_shell_window(AppHandle const&, std::string_view label);
Result<void> open_https_home(AppHandle const&, std::string_view address);
void handle_opened_link(AppHandle const&, std::string_view link);
// Asks for a start of the local home now, on a connect worker. Any thread.
void spawn_connect_worker(AppHandle const&);
void set_local_home_phase(AppHandle const&, std::string_view phase);
// The phase "failing", with the start's error text for the pages.
void set_local_home_failing(AppHandle const&, std::string_view failure);

}
