#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace reach {

// A handler this application published earlier: on `port`, proxying to `target`. Republishing
// may replace it.
struct OwnHandler {
    std::uint16_t port = 443;
    std::string target;
};

// The HTTPS port to publish `target` on, judged from the `serve status --json` value: the
// port of `own` first when given, then 443, then 8443. A port is usable when its `Web` entry for
// `self_name` only proxies to `target` (or to `own`'s target on `own`'s port), or when it has no
// such entry and `TCP` does not hold it. An unreadable serve status takes the first candidate
// unchecked; none when every candidate is taken.
std::optional<std::uint16_t> choose_https_port(std::optional<nlohmann::json> const& serve_status,
    std::string const& self_name, std::string const& target, std::optional<OwnHandler> const& own = std::nullopt);

// The text after the last ":" of an address read as a port: decimal 0 to 65535, a leading "+"
// allowed; none otherwise.
std::optional<std::uint16_t> port_after_last_colon(std::string const& address);

// The HTTPS port of a published address: its explicit port, else 443.
std::uint16_t published_https_port(std::string const& public_url);

}
