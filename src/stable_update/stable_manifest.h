#pragma once

#include "stable_update/update_release.h"
#include "stable_update/updater_settings.h"
#include "support/result.h"
#include "support/semver.h"

#include <string>
#include <string_view>

namespace stable_update {

// Replaces {{current_version}}, {{target}}, {{arch}} and {{bundle_type}} in an endpoint URL.
std::string expand_endpoint(std::string_view endpoint, std::string_view current_version, UpdaterSettings const&);

struct ManifestRelease {
    std::string version;
    std::string url;
    std::string signature;
};

// A manifest: `version`, and `url` and `signature` either under `platforms.<target>` or at the
// top level. Only those are read.
Result<ManifestRelease> parse_manifest(std::string_view body, std::string_view target);

// The stable channel's check: asks the endpoints in order (a failed request or a status outside
// 200..299 passes to the next; 204 is "no update"; the first other success carries the
// manifest) and compares with `current`. Every outcome is a value: a newer release (its URL not
// yet judged), NoUpdate{Stable}, or CheckFailed(texts::check_failed). Blocks.
CheckOutcome check_stable_channel(UpdaterSettings const&, support::semver::Version const& current, std::string_view current_text);

}
