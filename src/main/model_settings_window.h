#pragma once

#include "main/app_handle.h"
#include "model_settings/settings_commands.h"
#include "support/result.h"

namespace app {

// Registers what the model settings commands use of this application: its folders, the restart
// of the local home through the connect flow, and closing the window that saved. Once, at
// start-up, on the main thread.
void register_model_settings_hooks(AppHandle const&);

// The registered hooks. Any thread.
model_settings::SettingsHooks const& model_settings_hooks(AppHandle const&);

// The model settings window ("model-settings").
Result<void> open_model_settings_window(AppHandle const&);

}
