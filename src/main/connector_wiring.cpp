// The computer connector's entry points (declared in later_work.h): what the connector needs of
// the application is gathered here on the calling thread, so its threads never reach back into
// the application handle.
#include "backend/backend_state.h"
#include "connector/home_address.h"
#include "connector/secret_service_store.h"
#include "connector/startup_pass.h"
#include "connector/supervisor.h"
#include "main/later_work.h"
#include "main/live_settings.h"

#include <unistd.h>

namespace app {

namespace {

connector::ConnectorApp connector_app(AppHandle const& app)
{
    static auto const keychain = std::make_shared<connector::SecretServiceStore>();
    auto dirs = resolve_app_dirs(app);
    auto resources = resolve_resources_dir(app);
    auto config_dir = dirs.is_error() ? Result<std::filesystem::path>(dirs.error()) : Result<std::filesystem::path>(dirs.value().config_dir);
    // The Backend state lives as long as the process, like every managed state.
    auto* backend = &app.state<backend::Backend>();
    return {
        .manager = app.state<connector::ConnectorManager>().shared_from_this(),
        .keychain = keychain,
        .identifier = app.context().identifier(),
        .resources_dir = [resources] { return resources; },
        .config_dir = [config_dir] { return config_dir; },
        .local_home_origin = [backend, dirs]() -> std::optional<std::string> {
            if (dirs.is_error())
                return std::nullopt;
            return connector::local_home_origin(*backend, dirs.value().config_dir, dirs.value().data_dir);
        },
        .executable_path = []() -> std::optional<std::filesystem::path> {
            std::error_code error;
            auto path = std::filesystem::read_symlink("/proc/self/exe", error);
            if (error)
                return std::nullopt;
            return path;
        },
    };
}

}

void spawn_connectors_worker(AppHandle const& app)
{
    connector::spawn_connector_startup_pass(connector_app(app));
}

void stop_all_connectors(AppHandle const& app)
{
    connector::stop_all_connectors(app.state<connector::ConnectorManager>());
}

}
