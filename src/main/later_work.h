#pragma once

#include "main/app_handle.h"
#include "stable_update/update_services.h"
#include "support/result.h"

#include <nlohmann/json.hpp>

// Entry points of windows and workers that other parts of the application provide: the
// connected computers, the model settings, the version manager, moving a home, the update
// check and the computer connectors. Each is defined beside the part it belongs to.
namespace app {

// The connected-computers window ("computers"; connector_wiring.cpp).
Result<void> open_computers_window(AppHandle const&);
// The model settings window ("model-settings").
Result<void> open_model_settings_window(AppHandle const&);
// The version manager ("versions").
Result<void> open_version_manager(AppHandle const&);
// The canary enrollment window ("gray-enrollment").
Result<void> open_gray_enrollment_window(AppHandle const&);
// A check for a newer version; `user_initiated` when the user asked for it (update_wiring.cpp).
// Production identifier only, where the UpdateGate state exists.
void spawn_update_check(AppHandle const&, bool user_initiated);
// Finds the install root once, at start, before an update can move it (update_wiring.cpp).
void remember_install_root();
// Tests only (the update test's build of the program, the app tests): replaces the
// configuration's updater section for the checks that start afterwards.
void override_updater_section(nlohmann::json);
// Tests only (the update test's build of the program): the installation's options and the
// transfers' limits for the checks that start afterwards.
void override_update_limits(stable_update::InstallOptions, stable_update::TransferLimits);
// Whether this production build takes part in the canary channel.
bool uses_gray_channel(AppHandle const&);
// The move-out and move-in workers, each on a detached thread of its own (move_workers.cpp).
void spawn_move_out_worker(AppHandle const&);
void spawn_move_in_worker(AppHandle const&);
// One pass that starts the connector of every enabled registration (connector_wiring.cpp).
void spawn_connectors_worker(AppHandle const&);
// Stops every connector child at exit (connector_wiring.cpp).
void stop_all_connectors(AppHandle const&);

}

