#pragma once

#include "backend/backend_state.h"
#include "connector/connector_manager.h"
#include "connector/secret_store.h"
#include "support/result.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace connector {

// What the connector needs of the application, gathered once by the application (tests fill it
// with temporary folders and an in-memory keychain). A cheap copy that connector threads keep:
// the manager and the keychain live as long as the last of them.
struct ConnectorApp {
    std::shared_ptr<ConnectorManager> manager;
    std::shared_ptr<SecretStore> keychain;
    std::string identifier; // the bundle identifier
    std::function<Result<std::filesystem::path>()> resources_dir;
    // The application's configuration folder: computer-connections and backend.json live there.
    std::function<Result<std::filesystem::path>()> config_dir;
    std::function<std::optional<std::string>()> local_home_origin;
    std::function<std::optional<std::filesystem::path>()> executable_path;
    // The local home this application runs and its start ticket; none leaves automatic pairing
    // out. Shared: a startup pass on its own thread keeps it alive.
    std::shared_ptr<backend::Backend> backend {};
};

}
