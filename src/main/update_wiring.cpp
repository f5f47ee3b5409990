// The update check's entry point: what the updater needs of the application is gathered here,
// so the check's thread never reaches back into the handle. The canary channel plugs its channel
// choice and installation hooks in here.
#include "main/update_wiring.h"

#include "backend/backend_state.h"
#include "gray_update/canary_channel.h"
#include "main/connector_wiring.h"
#include "main/gray_wiring.h"
#include "stable_update/install_root.h"
#include "stable_update/restart.h"
#include "stable_update/update_check.h"
#include "stable_update/update_gate.h"

#include <mutex>
#include <optional>

namespace app {

namespace {

// The install root as it was when the process started: after an installation the running
// executable's own path names the old, moved root.
std::filesystem::path install_root_at_start()
{
    // The once_flag keeps the first caller's search for the whole process; remember_install_root
    // makes that first call at start, so later calls from the check's thread reuse the root found
    // then.
    static std::once_flag once;
    static std::filesystem::path root;
    std::call_once(once, [] {
        // When the search fails the root stays an empty path, and since the lambda returned
        // normally it is never searched again.
        if (auto found = stable_update::find_install_root(); !found.is_error())
            root = found.release_value();
    });
    return root;
}

// Set by override_updater_section and read by every later update_services call; while empty, the
// configuration's "updater" plugin section is used.
std::optional<nlohmann::json>& updater_override()
{
    static std::optional<nlohmann::json> section;
    return section;
}

struct UpdateLimits {
    stable_update::InstallOptions install;
    stable_update::TransferLimits transfer;
};

// The same for the install options and transfer limits; while unset, each check gets
// default-constructed ones.
std::optional<UpdateLimits>& limits_override()
{
    static std::optional<UpdateLimits> limits;
    return limits;
}

stable_update::UpdateServices update_services(AppHandle const& app)
{
    // The override wins when set; otherwise the configuration section, which may be null and then
    // becomes a default (null) JSON value below.
    auto const* section = updater_override() ? &*updater_override() : app.context().plugin("updater");
    return {
        .platform = &app.platform(),
        .current_version_text = app.context().version_text(),
        .current_version = app.context().version(),
        .updater_section = section ? *section : nlohmann::json(),
        .install_root = install_root_at_start(),
        .stop_children =
            [app] {
                // The handle is captured by value, so this can run on the check's thread after
                // update_services returns; connectors are stopped before the local home.
                stop_all_connectors(app);
                app.state<backend::Backend>().stop_home();
            },
        .restart = [](std::filesystem::path const& executable) { stable_update::exec_restart(executable); },
        .choose_canary =
            [environment = gray_command_hooks(app).environment](bool user_initiated) {
                // The environment is copied in when the services are built; only a user-initiated
                // check lets the channel choice prompt the keychain.
                return gray_update::choose_canary_channel(environment,
                    user_initiated ? connector::KeychainPrompt::Allowed : connector::KeychainPrompt::Never);
            },
        .canary = gray_update::canary_install_hooks(gray_command_hooks(app).environment),
        .timings = {},
        .transfer = limits_override() ? limits_override()->transfer : stable_update::TransferLimits {},
        .install = limits_override() ? limits_override()->install : stable_update::InstallOptions {},
    };
}

}

stable_update::UpdateServices app_update_services(AppHandle const& app)
{
    return update_services(app);
}

void remember_install_root()
{
    (void)install_root_at_start();
}

void override_updater_section(nlohmann::json section)
{
    updater_override() = std::move(section);
}

void override_update_limits(stable_update::InstallOptions install, stable_update::TransferLimits transfer)
{
    limits_override() = UpdateLimits { std::move(install), transfer };
}

void spawn_update_check(AppHandle const& app, bool user_initiated)
{
    // A fresh service bundle is built for each check, so overrides set before the call apply to
    // it; the UpdateGate state must have been registered.
    stable_update::spawn_update_check(app.state<stable_update::UpdateGate>(), update_services(app), user_initiated);
}

}
