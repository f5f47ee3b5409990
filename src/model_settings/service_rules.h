#pragma once

#include "model_settings/profile.h"
#include "support/result.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The rules that the save and the model list fetch share: the strict reading of a base URL,
// the reuse of a saved API key for the same origin only, and the empty key allowed only for a
// loopback address.
namespace model_settings {

// The longest base URL and API key that the save and the fetch accept, in bytes.
inline constexpr std::size_t url_byte_limit = 2048;
inline constexpr std::size_t key_byte_limit = 16384;

struct ParsedBaseUrl {
    std::string scheme; // "http" or "https"
    std::string host; // lower case as the URL standard writes it
    std::string origin; // scheme://host[:port], the port left out when it is the scheme's own
    std::string url; // the whole URL as parsed
    std::string path;
};

// A plain http or https base URL: an authority without "%" or "@" that does not end in ":",
// no white space, control character or backslash anywhere, every "%" followed by two hex
// digits, a host, and no user, password, query (an empty one counts) or fragment.
std::optional<ParsedBaseUrl> parse_model_base_url(std::string_view text);

// The origin of a text that parse_model_base_url accepts.
std::optional<std::string> model_url_origin(std::string_view text);

// http or https to exactly 127.0.0.1 or localhost (any case), with an optional port 1..65535
// written without leading zeros, and anything after the first "/". Bracketed ::1 is not one.
bool is_loopback_base_url(std::string_view text);

// The first stored profile with `id` whose base URL has the same origin as `base_url`.
std::optional<Profile> find_saved_profile(
    std::string_view id, std::string_view base_url, std::span<Profile const> stored);

// The key to use: none when `clear_key`; else the entered key when it is not blank (as
// received); else the saved profile's key when not blank; else empty, which only a loopback
// address may have.
Result<std::string> check_api_key_rule(
    std::string_view base_url, std::string_view entered_key, bool clear_key, std::optional<Profile> const& saved);

// Whether `text` holds a NUL, carriage return or line feed.
bool has_line_break_or_nul(std::string_view text);

}
