#pragma once

#include "runtime/run_context.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace runtime {

struct HttpRequest {
    std::string method;
    std::string target; // as sent: path and query
    std::string path; // target without the query
    std::string query; // after '?', empty when none
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (case-insensitive), or none.
    std::optional<std::string> header(std::string const& name) const;
    // The value of one query parameter, undecoded.
    std::optional<std::string> query_param(std::string const& name) const;
    std::optional<std::string> cookie(std::string const& name) const;
};

struct HttpResponse {
    int status = 200;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When set, these exact bytes are sent instead of a formed response.
    std::optional<std::string> raw;
    // Close the connection without sending anything.
    bool silent = false;
    // Keep the connection open and never answer.
    bool hang = false;

    static HttpResponse json(int status, Json const& body);
    static HttpResponse html(int status, std::string body);
    static HttpResponse redirect(std::string const& location);
};

// Binds 127.0.0.1:port (never another interface); the descriptor or -1 with errno set.
int open_loopback_listener(uint16_t port);

// Accepts connections forever; each is served on its own thread: one request, one response,
// `Connection: close`, a Content-Length and never chunked.
[[noreturn]] void serve_forever(int listener, std::function<HttpResponse(HttpRequest const&)> handler);

// A one-shot GET to 127.0.0.1:port for the connector's look-ups: status and body, or none.
std::optional<std::pair<int, std::string>> loopback_get(uint16_t port, std::string const& target, int timeout_ms);

}
