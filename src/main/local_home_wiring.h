#pragma once

#include "local_home/services.h"
#include "main/app_handle.h"
#include "shell/host_state.h"
#include "support/result.h"

#include <string_view>

// The local home's and the desktop client host's view of the application: their states,
// folders and the live window's hooks.
namespace app {

// Once, at start-up, before the handlers: makes the local home's services, with every hook
// checked, and the host's state, and registers both with the managed states, so the command
// bodies and the handlers here share them. Main thread.
void register_local_home_services(AppHandle const&);

// The services and the host's state registered at start-up. Any thread.
local_home::Services& local_home_services(AppHandle const&);
shell::HostState& host_state(AppHandle const&);

// What the local home uses of the live window, the connectors, the tailnet and the host's state.
local_home::Hooks live_local_home_hooks(AppHandle const&);

Result<void> show_shell_window(AppHandle const&, std::string_view label);
Result<void> open_https_home(AppHandle const&, std::string_view address);
void handle_opened_link(AppHandle const&, std::string_view link);
// Asks for a start of the local home now, on a connect worker. Any thread.
void request_local_home_start(AppHandle const&);
void set_local_home_phase(AppHandle const&, std::string_view phase);
// The phase "failing", with the start's error text for the pages.
void set_local_home_failing(AppHandle const&, std::string_view failure);

}
