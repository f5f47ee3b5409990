#pragma once

#include "connector/secret_store.h"
#include "gray_update/rollout_client.h"
#include "support/result.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace gray_update {

// What the canary channel needs of the application: whether it runs under the production
// identifier, its version, where its configuration lives, the keychain and the rollout service.
// Made once by the application core; tests point it at temporary folders, an in-memory keychain
// and a stand-in service. Any thread.
struct GrayEnvironment {
    bool production = false;
    std::string version;
    std::function<Result<std::filesystem::path>()> config_dir = {};
    std::shared_ptr<connector::SecretStore> keychain = {};
    RolloutOptions rollout = {};
    nlohmann::json updater_section = {}; // the configuration's "updater" entry, for the canary updater
};

// The marker path of a canary secret; an unresolvable folder gives the credential text.
Result<std::filesystem::path> marker_path(GrayEnvironment const&, std::string_view name);

Result<RolloutClient> rollout_client(GrayEnvironment const&);

}
