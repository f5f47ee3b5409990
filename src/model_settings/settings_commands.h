#pragma once

#include "model_settings/model_list_fetch.h"
#include "model_settings/profile.h"
#include "support/app_dirs.h"
#include "support/dotenv.h"
#include "support/result.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <span>
#include <string>

namespace model_settings {

// What the model settings commands use of the application. `main` fills in every one, checked
// once at start-up (add_model_settings_commands), and the commands call them without looking.
struct SettingsHooks {
    // The configuration and data folders of the running identifier.
    std::function<Result<support::AppDirs>()> app_dirs;
    // Called after a save that changed the settings: restarts the local home when the
    // application's own home runs or is meant to run; returns at once. Any thread.
    std::function<void()> restart_local_home;
    // Closes the window that saved; the page shows nothing more. Main thread.
    std::function<void(std::string const& label)> close_window;
    support::EnvironmentLookup environment = support::process_environment;
    FetchLimits fetch_limits {};
};

// What model_settings_get shows of the stored profiles: no key, no custom headers; profiles
// that share base URL, key and custom headers share the smallest of their ids as `serviceId`.
nlohmann::json build_profile_views(std::span<Profile const> profiles);

// The stored settings as the page sees them: {profiles, defaultId}. Blocks on the disk briefly.
Result<nlohmann::json> model_settings_get(SettingsHooks const&);

// Checks the `input` record of model_settings_save before the body runs: its field types.
Result<void> check_model_input(nlohmann::json const& input);

// Validates a whole new configuration, replaces model.env, restarts the local home when the
// settings changed and closes `window_label`. Saves are serialised by one process-wide lock.
Result<nlohmann::json> model_settings_save(
    SettingsHooks const&, nlohmann::json const& input, std::string const& window_label);

}
