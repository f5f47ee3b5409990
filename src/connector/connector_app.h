#pragma once

#include "connector/connector_manager.h"
#include "connector/secret_store.h"
#include "support/app_dirs.h"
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
    std::string identifier;                                   // the bundle identifier
    support::AppDirsEnvironment dirs_environment {};          // how the configuration folder is found
    std::function<Result<std::filesystem::path>()> resources_dir;
    std::function<Result<std::filesystem::path>()> config_dir; // where backend.json lives
    std::function<std::optional<std::string>()> local_home_origin;
    std::function<std::optional<std::filesystem::path>()> executable_path;
};

}
