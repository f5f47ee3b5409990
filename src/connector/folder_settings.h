#pragma once

#include "connector/computers_ui.h"
#include "connector/connector_app.h"
#include "connector/registration.h"
#include "support/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace connector {

// The arguments of computer_folder_settings; `read` and `write` count only when given as true.
struct FolderRequest {
    std::string registration_id;
    std::string operation; // "list", "grant" or "revoke"
    std::optional<std::string> folder_id;
    std::optional<bool> read;
    std::optional<bool> write;
};

struct FolderIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// The folder itself (a link is not followed) must be a directory.
Result<FolderIdentity> folder_identity(std::filesystem::path const&);

// A copy of the enabled registration, or "电脑配对已移除或停用".
Result<Registration> find_enabled_registration(ConnectorManager&, std::string const& registration_id);

// The body of computer_folder_settings: checks the request, lets the user pick and confirm a
// folder to grant, checks the pairing again and hands one request to a one-shot run of the
// runtime's folder-settings mode; its `ok` reply is the answer. Holds config_lock throughout.
Result<nlohmann::json> change_folder_settings(ConnectorApp const&, ComputersUi const&, FolderRequest const&);

}
