#pragma once

#include "gray_update/rollout_client.h"
#include "support/result.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

// The plain rules of the rollout service's replies: tokens, the status header of a check that
// offers nothing, and what a release manifest and its download address must look like before
// anything is downloaded.
namespace gray_update {

// The outcome of a check that offers no release, and the answer of the canary check command.
// Only the first six come from the service.
enum class RolloutStatus {
    AwaitingAssignment,
    Paused,
    UpToDate,
    Unavailable,
    NoUpdate,
    EnrollmentInvalid,
    Declined,
    Installing,
};

std::string_view rollout_status_text(RolloutStatus); // "awaiting_assignment", ...

enum class ReportStatus { Installing, Failed, Declined };
std::string_view report_status_text(ReportStatus); // "installing", "failed", "declined"

// 32 to 256 characters, each an ASCII letter, digit, "_" or "-".
bool is_valid_rollout_token(std::string_view);

// From the header `x-parvel-rollout-status`: absent, repeated, holding a byte other than a tab
// or visible ASCII, or an unknown value all give NoUpdate.
RolloutStatus rollout_status_from_header(RolloutReply const&);

// "1.2.3": three parts of ASCII digits, no leading zero but in "0", each fitting 64 bits.
bool is_release_version(std::string_view);

// Whether `url` is where this release's package may be fetched from: https on the rollout host
// and its default port, no user, password, query or fragment, and exactly the path
// /api/desktop-rollout/download/<release id>/Parvel_<version>_<suffix>.
bool check_release_url(std::string_view url, std::string_view host, std::string_view version, std::string_view suffix);

// The release manifest of a successful check; fails with the eligibility failure text.
Result<void> check_release_manifest(nlohmann::json const& manifest, std::string_view host);

// What an installable canary release needs of a manifest that passed the check.
struct ManifestRelease {
    std::string version;
    std::string url;
    std::string signature;
};
ManifestRelease manifest_release(nlohmann::json const& checked_manifest);

}
