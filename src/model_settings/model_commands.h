#pragma once

#include "commands/command_table.h"
#include "model_settings/settings_commands.h"

namespace model_settings {

// Stops the program, naming the first hook of `hooks` that is not set.
void verify_settings_hooks(SettingsHooks const& hooks);

// The bodies and input readers of model_settings_get, model_settings_save and
// model_settings_list_models. `hooks` outlives the table and is checked here, at start-up.
void add_model_settings_commands(commands::CommandBodies&, SettingsHooks const& hooks);

// The blocking part of model_settings_list_models: reads the stored settings, checks the input
// and fetches the list. Answers {"models": [...]}.
Result<nlohmann::json> list_models(SettingsHooks const&, ListModelsInput const&);

}
