#pragma once

#include "platform/platform.h"
#include "stable_update/install_root.h"
#include "stable_update/update_release.h"
#include "support/result.h"
#include "support/semver.h"
#include "update_progress/update_progress.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>

namespace stable_update {

// The canary part of the channel choice: "use the stable channel", or the canary's own outcome.
struct UseStableChannel { };
using CanaryChoice = std::variant<UseStableChannel, Release, NoUpdate, CheckFailed>;

// Reports the bytes of a download to the progress window: received, whether a total is known, the total.
using ByteReport = std::function<void(std::uint64_t received, bool has_total, std::uint64_t total)>;

// What the canary channel changes in the installation flow; the canary module fills it. Every
// member is used only for a release whose channel is Channel::Canary.
struct CanaryInstallHooks {
    // The package with the release's rollout token (its own request, limits and status rule);
    // an error's user_text is shown as the failure.
    std::function<Result<std::string>(Release const&, ByteReport const&)> download {};
    // Results ignored. A decline is the person's "later" alone, never a confirmation the exit ended.
    std::function<void(Release const&)> report_declined {};
    std::function<void(Release const&)> report_failed {};
    // A refusal ends the flow with the error's user_text; nothing is installed.
    std::function<Result<void>(Release const&)> report_installing {};
    // Shown when the package's signature does not verify.
    std::string verify_failed_text {};
};

struct UpdateTimings {
    std::chrono::milliseconds verifying_at_least { 350 };
    std::chrono::milliseconds installing_at_least { 350 };
    std::chrono::milliseconds restarting_at_least { 350 };
};

// The transfers' time limits; tests shrink them.
struct TransferLimits {
    // The whole manifest request: a trickled manifest must not hold the check.
    std::chrono::milliseconds manifest_deadline { 30000 };
    // A package download that makes no progress (HttpSettings::stall_bytes) for this long ends
    // with the download failure.
    std::chrono::milliseconds download_stall { 30000 };
};

// Everything the update check and the installation need from the application, gathered once per
// check by the application core. The platform and everything the functions reach live as long
// as the process.
struct UpdateServices {
    platform::Platform* platform = nullptr;
    std::string current_version_text {};
    support::semver::Version current_version {};
    nlohmann::json updater_section {}; // the configuration's "updater" entry (null: none)
    std::filesystem::path install_root {};
    // Stops every connector child, then the local home; reports nothing.
    std::function<void()> stop_children {};
    // Replaces the process with the executable of the new root; returns only in tests.
    std::function<void(std::filesystem::path const& executable)> restart {};
    // Empty: every installation takes the stable channel. Asked whether the person started the
    // check, which lets the keychain ask them to unlock the keyring.
    std::function<CanaryChoice(bool user_initiated)> choose_canary {};
    CanaryInstallHooks canary {};
    UpdateTimings timings {};
    TransferLimits transfer {};
    InstallOptions install {};
    update_progress::ProgressOptions progress {};
};

}
