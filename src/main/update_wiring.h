#pragma once

#include "main/app_handle.h"
#include "stable_update/update_services.h"

#include <nlohmann/json.hpp>

namespace app {

// The updater's services with the canary channel plugged in.
stable_update::UpdateServices app_update_services(AppHandle const&);
// A check for a newer version; `user_initiated` when the user asked for it. Production
// identifier only, where the UpdateGate state exists.
void spawn_update_check(AppHandle const&, bool user_initiated);
// Finds the install root once, at start, before an update can move it.
void remember_install_root();
// Tests only (the update test's build of the program, the app tests): replaces the
// configuration's updater section for the checks that start afterwards.
void override_updater_section(nlohmann::json);
// Tests only (the update test's build of the program): the installation's options and the
// transfers' limits for the checks that start afterwards.
void override_update_limits(stable_update::InstallOptions, stable_update::TransferLimits);

}
