/*
 * Registers the hooks the model settings pages call and opens the settings window. The hooks
 * resolve folders, restart the local home when the settings rule asks for it, and close a window
 * on the main thread.
 */
#include "main/model_settings_window.h"

#include "backend/backend_state.h"
#include "backend/local_state.h"
#include "main/live_settings.h"
#include "main/live_texts.h"
#include "main/local_home_wiring.h"
#include "main/window_helpers.h"
#include "model_settings/local_home_rule.h"

#include <chrono>
#include <memory>

namespace app {

namespace {

std::uint64_t now_ms()
{
    // Wall-clock milliseconds since the epoch, the moment local_home_wants_restart weighs the
    // loaded state against.
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

// The connect flow stops the home this application runs and starts it anew on the new file.
void restart_local_home(AppHandle const& app)
{
    auto dirs = resolve_app_dirs(app);
    // Without folders there is no state to read, so nothing restarts.
    if (dirs.is_error())
        return;
    // Counts as running when the backend reports a port for a running home.
    bool running = app.state<backend::Backend>().running_home_port().has_value();
    auto state = backend::load_local_state(dirs.value().config_dir, dirs.value().data_dir);
    if (model_settings::local_home_wants_restart(running, state, now_ms()))
        request_local_home_start(app);
}

}

void register_model_settings_hooks(AppHandle const& app)
{
    app.states().manage("ModelSettingsHooks",
        std::make_shared<model_settings::SettingsHooks>(model_settings::SettingsHooks {
            .app_dirs = [app] { return resolve_app_dirs(app); },
            .restart_local_home = [app] { restart_local_home(app); },
            .close_window =
                [app](std::string const& label) {
                    // After the answer has gone out: the page is not torn down under its own call.
                    auto& platform = app.platform();
                    // The label is copied into the task, so the caller's string may be gone by the
                    // time the close runs.
                    platform.post_to_main([&platform, label] { (void)platform.close_window(label); });
                },
        }));
}

model_settings::SettingsHooks const& model_settings_hooks(AppHandle const& app)
{
    // Valid only after register_model_settings_hooks has run.
    return app.state<model_settings::SettingsHooks>();
}

Result<void> open_model_settings_window(AppHandle const& app)
{
    return open_or_focus_window(app, "model-settings", "model-settings.html", std::string(texts::model_settings_title),
        620, 690, EscapeKey::Closes);
}

}
