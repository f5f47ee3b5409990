#pragma once

#include "commands/command_table.h"
#include "gray_update/gray_environment.h"
#include "stable_update/install_flow.h"
#include "stable_update/update_gate.h"
#include "stable_update/update_services.h"
#include "support/result.h"

#include <functional>

namespace gray_update {

// What the canary commands use of the application besides the environment. The application
// fills in every hook and the environment's folder and keychain; add_gray_update_commands checks
// them (verify_gray_command_hooks) and the bodies call them without looking.
struct GrayCommandHooks {
    GrayEnvironment environment;
    // The update gate; only asked under the production identifier, where it exists. Main thread.
    std::function<Result<stable_update::GateHolder>()> take_gate = {};
    // Opens or brings forward the version manager and waits for it. A pool thread.
    std::function<Result<void>()> open_versions_window = {};
    // The updater's services for the installation that a canary check may start.
    std::function<stable_update::UpdateServices()> update_services = {};
    std::function<stable_update::FlowOutcome(stable_update::UpdateServices const&, stable_update::Release const&)>
        run_release_flow = stable_update::run_release_flow;
};

// Stops the program, naming the first hook of `hooks` that is not set.
void verify_gray_command_hooks(GrayCommandHooks const& hooks);

// The bodies of gray_update_status, gray_update_check, gray_update_enroll, gray_update_leave,
// gray_update_machine_code and gray_update_open_versions, and the reader of the enrollment
// input. The table checks the calling window first. `hooks` outlives the table and is checked
// here, at start-up.
void add_gray_update_commands(commands::CommandBodies&, GrayCommandHooks const& hooks);

// `input` of gray_update_enroll: an object whose `code` and `name` are texts.
Result<void> check_enroll_input(nlohmann::json const& input);

// The enrollment's input rules, after trimming: a code of 20 ASCII letters or digits, a name of
// 1 to 64 characters without control characters.
bool is_enroll_code(std::string_view code);
bool is_device_name(std::string_view name);

}
