#pragma once

#include "stable_update/update_http.h"
#include "support/result.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace stable_update {

// This build's platform key and target: "linux-" and the processor the build is for.
std::string_view build_arch();
std::string build_target();
inline constexpr std::string_view bundle_type = "tar.gz";

// The name the release tool gives this platform's package of `version`, as the signature's
// trusted comment names it: "parvel-desktop-<version>-<target>.tar.gz".
std::string package_file_name(std::string_view version);

// The updater as the built-in configuration sets it up.
struct UpdaterSettings {
    std::vector<std::string> endpoints; // https manifest URLs, asked in this order
    std::string public_key; // base64 of a whole minisign public key file
    bool require_signed_version = true;
    std::string target = build_target();
    std::string arch = std::string(build_arch());
    HttpSettings http {};
    std::chrono::milliseconds manifest_deadline { 30000 }; // a whole manifest request
};

// Reads the configuration's "updater" section: `endpoints` (https URLs), `pubkey`,
// `requireSignedVersion`; and, where a test build adds it, `caFile`. A missing or malformed
// section fails (texts::updater_unavailable).
Result<UpdaterSettings> read_updater_settings(nlohmann::json const* section);

}
