#pragma once

#include "gray_update/gray_commands.h"
#include "main/app_handle.h"
#include "support/result.h"

namespace app {

// What the canary commands and the update check use of this application: its version and
// identifier, its configuration folder, the desktop's Secret Service, the update gate and the
// version manager. Made once; a test may register its own first. Any thread.
gray_update::GrayCommandHooks const& gray_command_hooks(AppHandle const&);
// The hooks as gray_command_hooks makes them, for a test to change before it registers them.
gray_update::GrayCommandHooks make_gray_command_hooks(AppHandle const&);

// The version manager ("versions").
Result<void> open_version_manager(AppHandle const&);
// The canary enrollment window ("gray-enrollment").
Result<void> open_gray_enrollment_window(AppHandle const&);
// Whether this production build takes part in the canary channel.
bool uses_gray_channel(AppHandle const&);

}
