#pragma once

#include "backend/backend_start.h"
#include "backend/loopback_client.h"
#include "support/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The installation acceptance check behind `--check-standalone`: the packaged runtime must run
// a fresh home in a throw-away folder, in a cleared environment, that answers as a newly set-up
// home should. Needs no display and no managed state; blocks until it is done.
namespace backend {

inline constexpr std::string_view check_owner_name = "Standalone installer fixture";
inline constexpr std::string_view check_success_line
    = R"({"standalone":true,"freshProfile":true,"login":true,"ui":true,"inferenceSent":false})";

struct VerificationContext {
    std::uint16_t port = 0;
    std::string version;
    std::string api_token;
    std::string owner_name;
};

// Instance version, keyed and unkeyed account, login page and the login hand-over, in order;
// the first failure is the answer. Transport failures keep the loopback client's text.
Result<void> verify_standalone_runtime(VerificationContext const& context, LoopbackLimits const& limits = {});

struct CheckOptions {
    // Empty: the system's temporary folder (TMPDIR), looked up when the check runs.
    std::filesystem::path temp_root {};
    StartLimits start {};
    LoopbackLimits requests {};
    // The capability probe is meant to run to its end; this only guards against a hang.
    std::chrono::milliseconds capability_probe_limit = std::chrono::hours(24);
    // Receives the diagnostics line written on failure.
    std::function<void(std::string_view line)> report = nullptr;
};

// Runs the whole check in `<temp_root>/parvel-installed-check-<pid>-<key>` and removes that
// folder afterwards in every outcome. On failure the digest of the server log goes to
// `options.report` (standard error by default).
Result<void> check_standalone_install(
    std::filesystem::path const& resources_dir, std::string_view version, CheckOptions const& options = {});

// The items of a log tail worth showing without copying any of its text: traceback locations
// as "<file>.py:<line>", exception names before a colon, and the ticket refusal of the runtime.
std::vector<std::string> diagnostic_items(std::string_view log_tail);

// "独立安装临时后端诊断：" and the last 12 items joined by " -> "; none without items.
std::optional<std::string> diagnostics_line(std::string_view log_tail);

// What `main` does for `--check-standalone`: prints the success line to standard output and
// answers 0, or prints "安装验收失败：<text>" to standard error and answers 1. A resources
// folder that could not be found fails with its own text.
int run_check_standalone(
    Result<std::filesystem::path> const& resources_dir, std::string_view version, CheckOptions const& options = {});

}
