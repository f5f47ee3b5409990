#pragma once

#include "connector/connector_manager.h"
#include "connector/registration.h"
#include "support/result.h"

#include <filesystem>
#include <string_view>

namespace connector {

inline constexpr std::string_view development_identifier = "com.lumaq.parvel.dev";

// <configuration folder>/computer-connections, only under the development identifier (the
// credentials belong to it); `config_dir` is the outcome of resolving the application's
// configuration folder. Creates nothing.
Result<std::filesystem::path> connections_dir(
    std::string_view identifier, Result<std::filesystem::path> const& config_dir);

// Reads registrations.json into the manager once per process, creating it with a fresh
// installation identifier when it is missing. A file that is too long, damaged or invalid is
// neither adopted nor rewritten, so a later call reads it again. Holds the state lock
// throughout; blocks on the disk.
Result<void> load_registrations(ConnectorManager&, std::filesystem::path const& dir);

// Writes the whole configuration through the private atomic writer.
Result<void> save_registrations(std::filesystem::path const& dir, Configuration const&);

// The callers below hold the state lock and pass the loaded configuration; it is replaced only
// when the changed copy was saved, so memory never disagrees with the file.
Result<void> record_auto_pair_block(
    std::filesystem::path const& dir, Configuration&, std::string_view home_instance_id, std::string_view reason);
Result<Registration> disable_registration(
    std::filesystem::path const& dir, Configuration&, std::string_view home_instance_id);

}
