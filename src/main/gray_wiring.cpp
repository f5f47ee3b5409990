// The canary channel's entry points and the hooks of its commands.
#include "main/gray_wiring.h"

#include "gray_update/gray_state.h"
#include "gray_update/texts.h"
#include "main/connector_wiring.h"
#include "main/live_settings.h"
#include "main/live_texts.h"
#include "main/update_wiring.h"
#include "main/window_helpers.h"
#include "stable_update/update_gate.h"

#include <memory>

namespace app {

// Gathers the canary environment. The production flag, version text, keychain and updater section
// are taken now. The configuration folder is resolved again on each call, with TRY passing a
// folder error on as the call's error. The rollout is left empty.
gray_update::GrayCommandHooks make_gray_command_hooks(AppHandle const& app)
{
    // The updater plugin section is copied when present; otherwise the hooks carry a null JSON
    // value.
    auto const* updater = app.context().plugin("updater");
    return gray_update::GrayCommandHooks {
        .environment = {
            .production = app.context().is_production(),
            .version = app.context().version_text(),
            .config_dir = [app]() -> Result<std::filesystem::path> { return TRY(resolve_app_dirs(app)).config_dir; },
            .keychain = app_keychain(),
            .rollout = {},
            .updater_section = updater ? *updater : nlohmann::json(),
        },
        .take_gate = [app] { return stable_update::try_acquire_update_gate(app.state<stable_update::UpdateGate>()); },
        .open_versions_window = [app]() -> Result<void> {
            // The window is opened on the main thread while this caller waits. A failure to post
            // is returned as is; otherwise the opener's own result is returned.
            auto opened = app.platform().post_to_main_and_wait([app] { return open_versions_window(app); });
            if (opened.is_error())
                return opened.release_error();
            return opened.value();
        },
        .update_services = [app] { return app_update_services(app); },
    };
}

void register_gray_command_hooks(AppHandle const& app, gray_update::GrayCommandHooks hooks)
{
    // Stored under the name "GrayCommandHooks"; gray_command_hooks looks the hooks up by type, so
    // it needs this registration to have happened first.
    app.states().manage("GrayCommandHooks", std::make_shared<gray_update::GrayCommandHooks>(std::move(hooks)));
}

gray_update::GrayCommandHooks const& gray_command_hooks(AppHandle const& app)
{
    return app.state<gray_update::GrayCommandHooks>();
}

Result<void> open_version_manager(AppHandle const& app)
{
    return open_versions_window(app);
}

Result<void> open_gray_enrollment_window(AppHandle const& app)
{
    // Outside the production identifier the window is refused as unsupported.
    if (!app.context().is_production())
        return Error::make(ErrorCode::Unsupported, std::string(gray_update::texts::not_supported));
    auto& platform = app.platform();
    // An existing, possibly minimized, window is restored first, then opened or focused below.
    if (platform.has_window("gray-enrollment"))
        (void)platform.unminimize_window("gray-enrollment");
    if (auto opened = open_or_focus_window(
            app, "gray-enrollment", "gray-enrollment.html", std::string(texts::enrollment_title), 520, 420);
        opened.is_error())
        return Error::make(
            ErrorCode::Failed, std::string(gray_update::texts::enrollment_window_not_opened), opened.error().detail);
    return {};
}

bool uses_gray_channel(AppHandle const& app)
{
    return gray_update::uses_gray_channel(gray_command_hooks(app).environment);
}

}
