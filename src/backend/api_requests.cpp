/*
 * Wraps calls to the home API. Each function sends one loopback request and parses the JSON body
 * with the bounded parser, accepting it only when the expected members have exactly the right
 * types and values. is_token checks both hand-over codes and request ids. ok_json folds transport
 * errors, non-200 statuses and unparseable bodies into one empty result, which the fetch functions
 * turn into an empty list, false or none. Native pairing and the identity lookup go through the
 * JSON exchange instead and return its reply as it is.
 */
#include "backend/api_requests.h"
#include "support/json.h"

#include "backend/backend_start.h"
#include "backend/texts.h"
#include "support/json_string_field.h"

#include <algorithm>

namespace backend {

namespace {

// Hand-over codes and request ids share one alphabet.
bool is_token(std::string_view text)
{
    // Allows 20 to 200 characters, limited to ASCII letters, digits, '-' and '_', so a code can be
    // placed in a URL path without escaping.
    if (text.size() < 20 || text.size() > 200)
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::optional<nlohmann::json> json_body(HttpReply const& reply)
{
    auto body = support::parse_json_bounded(reply.body);
    if (!body)
        return std::nullopt;
    return body.release_value();
}

// A transport error, any status other than 200 and an unparseable body all give nullopt.
std::optional<nlohmann::json> ok_json(Result<HttpReply> const& reply)
{
    if (reply.is_error() || reply.value().status != 200)
        return std::nullopt;
    return json_body(reply.value());
}

// A non-object, a missing key, a non-text value or different text all give false.
bool is_text_equal(nlohmann::json const& object, char const* key, std::string_view expected)
{
    if (!object.is_object())
        return false;
    auto found = object.find(key);
    return found != object.end() && found->is_string() && found->get_ref<std::string const&>() == expected;
}

// Only a JSON boolean counts: the text "false" or the number 0 does not.
bool is_bool(nlohmann::json const& object, char const* key, bool expected)
{
    if (!object.is_object())
        return false;
    auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>() == expected;
}

}

Result<std::string> request_handover_url(std::uint16_t port, std::string_view owner_key, LoopbackLimits const& limits)
{
    // TRY passes transport failures through; a reply that arrived but is unsuitable becomes
    // InvalidData below.
    auto reply = TRY(local_http_request(port, "POST", "/api/auth/handover", owner_key, limits));
    auto code = support::json_string_field(reply.body, "code");
    // A non-200 status, a missing code and a code that fails is_token all give the same
    // no_handover_code error.
    if (reply.status != 200 || !code || !is_token(*code))
        return Error::make(ErrorCode::InvalidData, std::string(texts::no_handover_code));
    return "http://127.0.0.1:" + std::to_string(port) + "/api/auth/handover/" + *code;
}

std::vector<std::string> collect_request_ids(nlohmann::json const& requests)
{
    std::vector<std::string> ids;
    if (!requests.is_array())
        return ids;
    // Non-object elements and ids that are not valid tokens are skipped rather than treated as
    // errors, and the original order is kept.
    for (auto const& element : requests) {
        if (!element.is_object())
            continue;
        auto id = element.find("id");
        if (id != element.end() && id->is_string() && is_token(id->get_ref<std::string const&>()))
            ids.push_back(id->get<std::string>());
    }
    return ids;
}

std::vector<std::string> fetch_authorize_requests(
    std::uint16_t port, std::string_view owner_key, LoopbackLimits const& limits)
{
    // The expected shape is {"requests":[{"id":...},...]}; any other shape gives an empty list.
    auto body = ok_json(local_http_request(port, "GET", "/api/app/authorize-requests", owner_key, limits));
    if (!body || !body->is_object())
        return {};
    auto requests = body->find("requests");
    if (requests == body->end() || !requests->is_array())
        return {};
    return collect_request_ids(*requests);
}

bool fetch_codex_session(std::uint16_t port, std::string_view owner_key, std::string_view organisation,
    std::string_view agent, std::optional<std::string_view> session_id, std::string_view thread_id,
    LoopbackLimits const& limits)
{
    std::string path = "/api/app/organizations/" + std::string(organisation) + "/personal-codex-agent/"
        + std::string(agent) + "/session";
    // Without a session id, no query string is added.
    if (session_id)
        path += "?sessionId=" + std::string(*session_id);
    auto body = ok_json(local_http_request(port, "GET", path, owner_key, limits));
    // True only when the session matches the thread and is not running.
    return body && is_text_equal(*body, "threadId", thread_id) && is_bool(*body, "running", false);
}

std::optional<std::string> fetch_opencode_session(std::uint16_t port, std::string_view owner_key,
    std::string_view organisation, std::string_view session_id, std::string_view native_id, DesktopReadiness desktop,
    LoopbackLimits const& limits)
{
    std::string path = "/api/app/organizations/" + std::string(organisation) + "/personal-opencode/sessions/"
        + std::string(session_id);
    auto body = ok_json(local_http_request(port, "GET", path, owner_key, limits));
    // The id and nativeId must both match, and running must be false.
    if (!body || !is_text_equal(*body, "id", session_id) || !is_text_equal(*body, "nativeId", native_id)
        || !is_bool(*body, "running", false))
        return std::nullopt;
    // desktopReady is demanded only for Required; NotRequired ignores it even when it is false.
    if (desktop == DesktopReadiness::Required && !is_bool(*body, "desktopReady", true))
        return std::nullopt;
    // cwd must be text, and an empty string is still returned.
    auto cwd = body->find("cwd");
    if (cwd == body->end() || !cwd->is_string())
        return std::nullopt;
    return cwd->get<std::string>();
}

bool is_valid_start_ticket(std::string_view ticket)
{
    // The total length must equal start_ticket_length, so the part after the prefix is the exact
    // number of hex characters.
    if (ticket.size() != start_ticket_length || !ticket.starts_with(start_ticket_prefix))
        return false;
    auto hex = ticket.substr(start_ticket_prefix.size());
    // Only lowercase hex is accepted; uppercase letters fail.
    return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<JsonReply> post_native_pair(std::uint16_t port, std::string_view ticket, std::string_view connector_id,
    std::string_view name, JsonExchangeLimits const& limits)
{
    // Checked before any connection, so a malformed ticket never opens a socket.
    if (!is_valid_start_ticket(ticket))
        return Error::make(ErrorCode::InvalidData, std::string(texts::ticket_invalid));
    nlohmann::json body = { { "connector_id", connector_id }, { "name", name } };
    return local_http_post(port, "POST", "/api/computers/native-pair", ticket, body, limits);
}

Result<JsonReply> fetch_home_identity(std::uint16_t port, JsonExchangeLimits const& limits)
{
    // Sent with neither a credential nor a body.
    return local_http_post(port, "GET", "/api/computers/identity", std::nullopt, std::nullopt, limits);
}

}
