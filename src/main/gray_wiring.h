#pragma once

#include "gray_update/gray_commands.h"
#include "main/app_handle.h"
#include "support/result.h"

namespace app {

// What the canary commands and the update check use of this application: its version and
// identifier, its configuration folder, the desktop's Secret Service, the update gate and the
// version manager. Any thread.
gray_update::GrayCommandHooks make_gray_command_hooks(AppHandle const&);
// Registers `hooks` (the application's own, or a test's changed copy of them). Once, at
// start-up, on the main thread.
void register_gray_command_hooks(AppHandle const&, gray_update::GrayCommandHooks hooks);
// The registered hooks. Any thread.
gray_update::GrayCommandHooks const& gray_command_hooks(AppHandle const&);

// The version manager ("versions").
Result<void> open_version_manager(AppHandle const&);
// The canary enrollment window ("gray-enrollment").
Result<void> open_gray_enrollment_window(AppHandle const&);
// Whether this production build takes part in the canary channel.
bool uses_gray_channel(AppHandle const&);

}
