#pragma once

#include "support/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The updater's HTTPS client: https only, no redirects, the system's certificate store (or a
// given authority file), a connect limit, a stall limit and, where asked, a whole-request limit.
namespace stable_update {

inline constexpr std::uint64_t package_size_limit = 536870912; // 512 MiB

struct HttpSettings {
    std::chrono::milliseconds connect { 15000 };
    // The stall limit: a transfer that receives less than `stall_bytes` of body in this long,
    // from its start or from its last such step, ends. A trickle of a few bytes a second is no
    // progress: it would hold the update for days.
    std::chrono::milliseconds stall { 30000 };
    std::uint64_t stall_bytes = 16384;
    std::optional<std::chrono::milliseconds> whole_request {};
    std::optional<std::filesystem::path> ca_file {}; // none: the system's store
    std::uint64_t body_limit = package_size_limit;
};

struct HttpRequest {
    std::string url;
    std::vector<std::string> headers {}; // "Name: value"
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

struct HttpCallbacks {
    // Once the headers are in: the status and the announced length (absent when none). Answer
    // false to stop before any body byte is taken.
    std::function<bool(long status, std::optional<std::uint64_t> announced)> on_response {};
    // After each piece of the body, the bytes received so far.
    std::function<void(std::uint64_t received)> on_chunk {};
};

// One GET. Fails (ErrorCode::Refused) for a URL that is not https, an announced length or a
// running total over `body_limit`, or a stop asked by on_response; (ErrorCode::TimedOut) after a
// stall or a time limit; (ErrorCode::Io) for any other transfer failure. Any status is answered as a value.
// Blocks; call it from a worker.
Result<HttpResponse> https_get(HttpRequest const&, HttpSettings const&, HttpCallbacks const& = {});

}
