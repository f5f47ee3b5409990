#pragma once

#include "backend/loopback_client.h"
#include "support/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Requests to the local home's API over the loopback client. Every call blocks the calling
// thread; path parts are inserted as they are, so callers pass only identifiers they checked.
namespace backend {

// POST /api/auth/handover with the owner key; the URL that logs a window in:
// "http://127.0.0.1:<port>/api/auth/handover/<code>". Transport failures pass through.
Result<std::string> request_handover_url(
    std::uint16_t port, std::string_view owner_key, LoopbackLimits const& limits = {});

// The `id` of each element that is a text of 20 to 200 letters, digits, '-' and '_', in order.
std::vector<std::string> collect_request_ids(nlohmann::json const& requests);

// The pending authorisation request ids; any failure gives an empty list.
std::vector<std::string> fetch_authorize_requests(
    std::uint16_t port, std::string_view owner_key, LoopbackLimits const& limits = {});

// True only for 200 with a JSON body whose `threadId` equals `thread_id` and `running` is false.
bool fetch_codex_session(std::uint16_t port, std::string_view owner_key, std::string_view organisation,
    std::string_view agent, std::optional<std::string_view> session_id, std::string_view thread_id,
    LoopbackLimits const& limits = {});

enum class DesktopReadiness { NotRequired, Required };

// The session's working folder when the home reports it idle and matching; none otherwise.
std::optional<std::string> fetch_opencode_session(std::uint16_t port, std::string_view owner_key,
    std::string_view organisation, std::string_view session_id, std::string_view native_id, DesktopReadiness desktop,
    LoopbackLimits const& limits = {});

// Exactly 68 bytes: the start-ticket prefix and 64 characters of 0-9 and a-f.
bool is_valid_start_ticket(std::string_view ticket);

// POST /api/computers/native-pair with `Authorization: Native <ticket>` and the body
// {"connector_id","name"}. A malformed ticket is refused before any connection.
Result<JsonReply> post_native_pair(std::uint16_t port, std::string_view ticket, std::string_view connector_id,
    std::string_view name, JsonExchangeLimits const& limits = {});

// GET /api/computers/identity through the JSON exchange, without a credential.
Result<JsonReply> fetch_home_identity(std::uint16_t port, JsonExchangeLimits const& limits = {});

}
