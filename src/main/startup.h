#pragma once

#include "config/app_context.h"
#include "gray_update/gray_commands.h"
#include "main/app_handle.h"
#include "platform/types.h"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace commands {
class Dispatcher;
struct CommandBodies;
}

namespace app {

// Builds the configuration on a thread of its own with an 8 MiB stack and waits for it, so the
// build gets the same stack whatever limit (`ulimit -s`) the program was started under: the main
// thread's stack is the launcher's choice. Stops the program when the thread cannot be made.
// The configuration is compiled into the program, so a failure to build it means this build of
// the program is broken, not the machine or the user's data: the program then exits with 101, a
// status no other path of it exits with, so whoever started it can tell a broken build from a
// start that failed (1).
config::AppContext build_context_on_large_stack();

// True when one argument, the program path included, is exactly "--check-standalone".
bool wants_check_standalone(std::vector<std::string_view> const& arguments);

// The app page scheme's answers, from the embedded page table.
std::optional<platform::AppResource> serve_app_page(std::string_view path_with_query);

// Registers the states the page commands, the menu and the connect flow take beyond the local home's
// services: reach's view of the local home, the model settings hooks and the canary hooks
// (`gray_hooks`, or make_gray_command_hooks's when none is given). Once, at start-up, on the main
// thread, after register_local_home_services and before install_handlers.
void register_command_states(AppHandle const&, std::optional<gray_update::GrayCommandHooks> gray_hooks = std::nullopt);

// The bodies of the page commands of every window: the host's and the local home's, reach, model settings, the
// canary channel's and the computers'. Main thread, after register_command_states.
commands::CommandBodies make_command_bodies(AppHandle const&);

// The dispatcher of the command table with those bodies.
std::shared_ptr<commands::Dispatcher> make_command_dispatcher(AppHandle const&);

// Installs the handlers of page commands, window events, setup, menu and run events, in that
// order. Main thread, before the loop runs.
void install_handlers(AppHandle const&);

}
