#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace support {

// The parts of an absolute URL as the URL parser sees them. The scheme comes lowered; absent
// parts are none (an empty query "?" is present and empty). Only what the shell's checks need.
struct UrlParts {
    std::string scheme;
    std::string host;
    std::optional<std::string> port; // only when the URL names one
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    std::string serialized; // the parser's own form of the whole URL
};

// Any scheme is accepted, so links of our own scheme parse too. Parses nothing relative.
std::optional<UrlParts> parse_url(std::string_view text);

// The scheme a text begins with, lowered ("javascript" for "javascript:alert(1)"), as a URL
// parser reads it: leading C0 controls and spaces skipped, then a letter and letters, digits,
// "+", "-" or "." up to a ":". None when the text begins with no scheme. It finds the scheme of
// addresses that name no host ("mailto:", "data:"), which parse_url does not parse.
std::optional<std::string> leading_url_scheme(std::string_view text);

// Lowers ASCII letters only.
std::string ascii_lower(std::string_view text);

}
