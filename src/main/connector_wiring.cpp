// The computer connector's entry points: what the connector needs of the application is
// gathered here on the calling thread, so its threads never reach back into the application
// handle.
#include "main/connector_wiring.h"
#include "backend/backend_state.h"
#include "connector/home_address.h"
#include "connector/secret_service_store.h"
#include "connector/startup_pass.h"
#include "connector/supervisor.h"
#include "connector/texts.h"
#include "main/live_settings.h"
#include "main/window_helpers.h"
#include "platform/app_url.h"

#include <unistd.h>

namespace app {

namespace {

// Resolves the keychain, the folders, the resources folder and the shared Backend once, here, and
// captures the results, errors included, in the lambdas. Each later call then returns the captured
// result instead of resolving again.
connector::ConnectorApp connector_app(AppHandle const& app)
{
    auto keychain = app_keychain();
    auto dirs = resolve_app_dirs(app);
    auto resources = resolve_resources_dir(app);
    // Narrows the folders result to the configuration folder alone, carrying the same error when
    // the folders could not be resolved.
    auto config_dir = dirs.is_error() ? Result<std::filesystem::path>(dirs.error())
                                      : Result<std::filesystem::path>(dirs.value().config_dir);
    auto backend = app.states().share<backend::Backend>();
    // The connector keeps Backend alive through this shared pointer, so it must be registered and
    // non-null before it is captured.
    VERIFY(backend != nullptr);
    return {
        .manager = app.state<connector::ConnectorManager>().shared_from_this(),
        .keychain = keychain,
        .identifier = app.context().identifier(),
        .resources_dir = [resources] { return resources; },
        .config_dir = [config_dir] { return config_dir; },
        .local_home_origin = [backend, dirs]() -> std::optional<std::string> {
            // Without resolved folders there is no local home origin to report.
            if (dirs.is_error())
                return std::nullopt;
            return connector::local_home_origin(*backend, dirs.value().config_dir, dirs.value().data_dir);
        },
        .executable_path = []() -> std::optional<std::filesystem::path> {
            std::error_code error;
            // The error_code overload reports failure through `error` instead of throwing; a
            // failure yields no path.
            auto path = std::filesystem::read_symlink("/proc/self/exe", error);
            if (error)
                return std::nullopt;
            return path;
        },
        .backend = backend,
    };
}

// Both dialogs are parented to the connected-computers window, since only that window's commands
// ask.
connector::ComputersUi computers_ui(AppHandle const& app)
{
    auto* platform = &app.platform();
    return {
        .ask_confirmation =
            [platform](std::string const& title, std::string const& message, std::string const& confirm_label) {
                // Only the connected-computers window calls the commands that ask.
                return platform->confirm_dialog({
                    .title = title,
                    .message = message,
                    .confirm_label = confirm_label,
                    .parent = std::string(computers_window_label),
                });
            },
        .choose_folder =
            [platform](std::string const& title) {
                return platform->file_dialog({
                    .kind = platform::FileDialog::Kind::Folder,
                    .title = title,
                    .parent = std::string(computers_window_label),
                });
            },
        .current_window =
            [platform](std::string const& label) {
                // Two layers can fail: posting to the main thread, and reading the window's URL.
                // If either fails, the URL stays empty and only the label is returned.
                auto url = platform->post_to_main_and_wait([platform, label] { return platform->window_url(label); });
                platform::CallingWindow window { label, {} };
                if (!url.is_error() && !url.value().is_error())
                    window.url = url.value().value();
                return window;
            },
        .is_app_local_url = platform::is_app_local_url,
    };
}

}

// A function-local static is created once, on the first call, even when several threads make it;
// every caller shares the same store.
std::shared_ptr<connector::SecretStore> app_keychain()
{
    static auto const keychain = std::make_shared<connector::SecretServiceStore>();
    return keychain;
}

Result<void> open_computers_window(AppHandle const& app)
{
    auto opened = open_or_focus_window(app, std::string(computers_window_label), "computers.html",
        std::string(connector::texts::computers_title), 760, 760);
    // Replaces the message with the computers-window text and keeps the underlying detail.
    if (opened.is_error())
        return Error::make(
            ErrorCode::Failed, std::string(connector::texts::computers_window_failed), opened.error().detail);
    return {};
}

// The opener lambda holds its own copy of the handle, which stays valid because everything the
// handle points to lives as long as the process.
std::shared_ptr<connector::ComputerCommands const> computer_commands(AppHandle const& app)
{
    return std::make_shared<connector::ComputerCommands const>(connector::ComputerCommands {
        .app = connector_app(app),
        .ui = computers_ui(app),
        .open_computers_window = [app] { return open_computers_window(app); },
    });
}

void spawn_connectors_worker(AppHandle const& app)
{
    connector::spawn_connector_startup_pass(app.platform().workers(), connector_app(app));
}

void let_connector_pass_ask_again(AppHandle const& app)
{
    app.state<connector::ConnectorManager>().startup_prompt().allow_again();
}

void stop_all_connectors(AppHandle const& app)
{
    connector::stop_all_connectors(connector_app(app));
}

}
