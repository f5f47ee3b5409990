#pragma once

#include "gray_update/rollout_client.h"
#include "gray_update/rollout_rules.h"
#include "support/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The five requests of the rollout service and the canary package download. Each blocks up to
// its own time limit; none retries, writes to disk or shows anything. Any thread but the main one.
namespace gray_update {

// A release manifest that passed check_release_manifest.
struct ReleaseManifest {
    nlohmann::json document;
};

// `/check` with the device's token: a manifest, a status, or the eligibility failure text.
Result<std::variant<ReleaseManifest, RolloutStatus>> rollout_check(RolloutClient const&, std::string const& token);

// `/report` of `status` for the release `version`: 204 succeeds, 409 fails with the paused text,
// anything else with the eligibility failure text.
Result<void> rollout_report(RolloutClient const&, std::string const& token, std::string const& version, ReportStatus);

// `/leave`: true when the service confirms the device is out (204, or 401 for a token it no
// longer knows).
bool rollout_leave(RolloutClient const&, std::string const& token);

enum class EnrollFailure { Network, CodeRejected, InvalidInput, Busy, Unavailable };
// `/enroll` with the one-time code and the device name: the enrollment token, or why not.
std::variant<std::string, EnrollFailure> rollout_enroll(
    RolloutClient const&, std::string const& code, std::string const& name);

struct MachineClaim {
    std::string machine_code;
    std::string version;
    std::uint64_t issued_at = 0;
    std::string nonce; // 32 lower-case hexadecimal characters
    std::string signature; // 128 lower-case hexadecimal characters
};

struct Claimed {
    std::string machine_token;
};
struct Denied { }; // the service verified the claim and refuses this machine
struct NotClaimed { }; // neither granted nor denied
using ClaimOutcome = std::variant<Claimed, Denied, NotClaimed>;

// `/machines/claim`: the outcome, or the eligibility failure text.
Result<ClaimOutcome> post_machine_claim(RolloutClient const&, MachineClaim const&);

// Reports of the package download: bytes received so far and the announced size, when there
// is one other than 0.
using DownloadProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// Fetches a canary package with the device's token: the address must pass check_release_url
// for `version`, the reply must be exactly 200 and the package at most the package limit. The
// first report (0 bytes) comes only once a 200 has arrived. Fails with the download failure text.
Result<std::string> download_gray_package(RolloutClient const&, std::string const& token, std::string const& url,
    std::string const& version, DownloadProgress const& progress);

}
