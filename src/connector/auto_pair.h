#pragma once

#include "connector/connector_app.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace connector {

// Pairs this computer with the local home that this application started, spending the home's
// one-time start ticket instead of a pairing code. Every outcome the user should see becomes
// the automatic-pairing status; outcomes that must not repeat block the home durably, and a
// credential given up on whose keychain item may exist is listed for the next pass
// (stray_credentials.h). Runs in the start-up pass, which holds config_lock; blocks on the
// loopback requests and the keychain.
void native_auto_pair(ConnectorApp const&, std::filesystem::path const& dir);

// Records the status (and, when given, the home's block reason) under the state lock.
void set_auto_pair_status(ConnectorManager&, std::filesystem::path const& dir,
    std::optional<std::pair<std::string, std::string>> const& blocked, std::string_view state,
    std::string_view message);

}
