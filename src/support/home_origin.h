#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace support {

// The canonical form of a home address: "scheme://host" plus ":port" only for a port other
// than the scheme's default. The scheme is https, or http for a loopback host (127.0.0.1,
// localhost, [::1]); the host is lower-cased, and an international host is given in its ASCII
// (punycode) form, as the web view reports it. Surrounding white space is ignored; a text
// that holds a NUL, is not an absolute URL, carries a user name or password, has no host, a
// host that is not UTF-8, not a valid international name or holds a "%", or another scheme
// gives none. An origin it gives reduces to itself.
std::optional<std::string> normalize_origin(std::string_view address);

// True for an origin that starts with "http://127.0.0.1:", "http://localhost:" or
// "http://[::1]:", that is a plain-HTTP loopback origin with an explicit port.
bool is_loopback_http_origin(std::string_view origin);

}
