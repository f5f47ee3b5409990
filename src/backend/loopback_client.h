#pragma once

#include "support/result.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace backend {

// Minimal HTTP/1.1 over 127.0.0.1: one request per connection, "Connection: close", the reply
// read until the peer closes. No proxy, no TLS, no redirects, no reuse. Every call blocks the
// calling thread (never the main thread) and shares nothing, so calls may run in parallel.

struct HttpReply {
    std::uint16_t status = 0;
    std::string body;
};

struct JsonReply {
    std::uint16_t status = 0;
    nlohmann::json body;
};

// Each socket step of a plain request waits at most its own limit, and the whole request at
// most `overall`; a reply longer than `max_reply_bytes` is refused (the home's replies are small).
struct LoopbackLimits {
    std::chrono::milliseconds connect { 5000 };
    std::chrono::milliseconds read { 5000 };
    std::chrono::milliseconds write { 5000 };
    std::chrono::milliseconds overall { 15000 };
    std::size_t max_reply_bytes = 4 << 20;
};

// The JSON exchange is bounded in time and in size.
struct JsonExchangeLimits {
    std::chrono::milliseconds overall { 10000 };
    std::chrono::milliseconds connect { 5000 };
    std::chrono::milliseconds socket_step { 5000 };
    std::size_t max_reply_bytes = 16384;
};

// A request without a body, optionally with `Authorization: Bearer <key>`. Any status is
// returned; the caller judges it. Socket failures and a reply that is not UTF-8 carry the
// system's detail; a reply without a readable status line fails with texts::reply_unparsable.
// A request still unanswered at its overall limit fails with ErrorCode::TimedOut, an over-long
// reply with texts::loopback_reply_too_long.
Result<HttpReply> local_http_request(std::uint16_t port, std::string_view method, std::string_view path,
    std::optional<std::string_view> bearer_key, LoopbackLimits const& limits = {});

// A JSON exchange, optionally with `Authorization: Native <ticket>` and a compact JSON body.
// Fails with one of the fixed exchange texts; refuses redirects (3xx) and bodies that are not
// JSON. Any other status is returned with its JSON body.
Result<JsonReply> local_http_post(std::uint16_t port, std::string_view method, std::string_view path,
    std::optional<std::string_view> native_ticket, std::optional<nlohmann::json> const& body,
    JsonExchangeLimits const& limits = {});

struct ParsedReply {
    std::uint16_t status = 0;
    std::string body;
};

// Second whitespace-separated token as the status (decimal, optional '+', 0..65535); the
// body is what follows the first blank line, or empty. No header is interpreted.
std::optional<ParsedReply> parse_http_reply(std::string_view reply);

// The whole reply of local_http_request, as read until the peer closed: it must be UTF-8
// and have a status line.
Result<HttpReply> read_http_reply(std::string_view reply);

// The whole reply of local_http_post: UTF-8, a status line, no redirect, a JSON body. Fails
// with the exchange's texts.
Result<JsonReply> read_json_reply(std::string_view reply);

// Binds 127.0.0.1:<port> (0 for any), reads the port really bound and closes the socket at
// once: no program listened on the port a moment ago, but it is not reserved. Connections that
// linger after their close (TIME_WAIT) do not count as taking the port.
Result<std::uint16_t> probe_loopback_port(std::uint16_t port);

// True only for http://127.0.0.1:<port>... with that explicit port and no user or password.
bool is_loopback_port_url(std::string_view url, std::uint16_t port);

}
