/*
 * Checks the base URL and the API key that the save and the model list fetch take.
 * parse_model_base_url applies text rules first and then libcurl's URL parser. The origin it
 * builds is what find_saved_profile compares, so a saved key is only reused for the same scheme,
 * host and port. is_loopback_base_url is a purely textual test that check_api_key_rule uses to
 * allow an empty key.
 */
#include "model_settings/service_rules.h"

#include "model_settings/texts.h"
#include "support/curl_url.h"
#include "support/utf8.h"

#include <curl/curl.h>

#include <algorithm>

namespace model_settings {

namespace {

std::string lower_ascii(std::string text)
{
    std::transform(
        text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The part between the first "://" and the next "/" (or the end); none without "://".
std::optional<std::string_view> authority_of(std::string_view text)
{
    auto separator = text.find("://");
    if (separator == std::string_view::npos)
        return std::nullopt;
    auto rest = text.substr(separator + 3);
    return rest.substr(0, rest.find('/'));
}

bool is_decimal_port(std::string_view port)
{
    // Five digits at most and no leading zero, so "0" and "080" fail. With only digits left, stoul
    // cannot throw and the bound is 65535.
    if (port.empty() || port.size() > 5 || port.front() == '0')
        return false;
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    return std::stoul(std::string(port)) <= 65535;
}

}

std::optional<ParsedBaseUrl> parse_model_base_url(std::string_view text)
{
    auto authority = authority_of(text);
    if (!authority || authority->empty() || authority->ends_with(':')
        || authority->find_first_of("%@") != std::string_view::npos)
        return std::nullopt;
    // The scan goes scalar by scalar, so a replacement character, white space or control character
    // anywhere in the text is refused, not only in ASCII.
    for (std::size_t offset = 0; offset < text.size();) {
        auto scalar = support::utf8::decode_next(text, offset);
        if (scalar == support::utf8::replacement_character || support::utf8::is_white_space(scalar)
            || support::utf8::is_control(scalar) || scalar == '\\')
            return std::nullopt;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Example: "/v1%2F" passes, while "/v1%2" and "/v1%zz" fail; the i + 2 test catches a "%"
        // in either of the last two places. The authority was already refused for any "%", so this
        // test bears on the path.
        if (text[i] == '%' && (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])))
            return std::nullopt;
    }
    // Any "?" or "#" of an http URL starts a query or fragment, an empty one included.
    if (text.find_first_of("?#") != std::string_view::npos)
        return std::nullopt;

    support::CurlUrl url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    auto scheme = support::url_part(url.get(), CURLUPART_SCHEME);
    auto host = support::url_part(url.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty())
        return std::nullopt;
    ParsedBaseUrl parsed;
    parsed.scheme = lower_ascii(*scheme);
    if (parsed.scheme != "http" && parsed.scheme != "https")
        return std::nullopt;
    if (support::url_part(url.get(), CURLUPART_USER) || support::url_part(url.get(), CURLUPART_PASSWORD))
        return std::nullopt;
    parsed.host = lower_ascii(*host);
    parsed.origin = parsed.scheme + "://" + parsed.host;
    if (auto port = support::url_part(url.get(), CURLUPART_PORT)) {
        bool is_default = (parsed.scheme == "http" && *port == "80") || (parsed.scheme == "https" && *port == "443");
        if (!is_default)
            parsed.origin += ":" + *port;
    }
    parsed.path = support::url_part(url.get(), CURLUPART_PATH).value_or("/");
    parsed.url = support::url_part(url.get(), CURLUPART_URL).value_or(std::string(text));
    return parsed;
}

std::optional<std::string> model_url_origin(std::string_view text)
{
    auto parsed = parse_model_base_url(text);
    if (!parsed)
        return std::nullopt;
    return parsed->origin;
}

bool is_loopback_base_url(std::string_view text)
{
    if (text.empty())
        return false;
    // Textual only, with no curl parse; unlike parse_model_base_url, any "%" fails here along with
    // "#", "?" and backslash.
    for (std::size_t offset = 0; offset < text.size();) {
        auto scalar = support::utf8::decode_next(text, offset);
        if (support::utf8::is_white_space(scalar) || scalar < 0x20 || scalar == 0x7F)
            return false;
    }
    if (text.find_first_of("#%?\\") != std::string_view::npos)
        return false;
    auto separator = text.find("://");
    if (separator == std::string_view::npos)
        return false;
    auto scheme = lower_ascii(std::string(text.substr(0, separator)));
    if (scheme != "http" && scheme != "https")
        return false;
    auto authority = *authority_of(text);
    auto colon = authority.find(':');
    auto host = lower_ascii(std::string(authority.substr(0, colon)));
    if (host != "127.0.0.1" && host != "localhost")
        return false;
    return colon == std::string_view::npos || is_decimal_port(authority.substr(colon + 1));
}

std::optional<Profile> find_saved_profile(
    std::string_view id, std::string_view base_url, std::span<Profile const> stored)
{
    // A `base_url` that does not parse matches nothing. A stored profile whose URL does not parse
    // has no origin and so never equals this one.
    auto origin = model_url_origin(base_url);
    if (!origin)
        return std::nullopt;
    for (auto const& profile : stored) {
        if (profile.id == id && model_url_origin(profile.base_url) == origin)
            return profile;
    }
    return std::nullopt;
}

Result<std::string> check_api_key_rule(
    std::string_view base_url, std::string_view entered_key, bool clear_key, std::optional<Profile> const& saved)
{
    // With `clear_key`, neither the entered nor the saved key is used. An entered key that is not
    // blank is returned untrimmed.
    if (!clear_key) {
        if (!support::utf8::trim_white_space(entered_key).empty())
            return std::string(entered_key);
        if (saved && !support::utf8::trim_white_space(saved->api_key).empty())
            return saved->api_key;
    }
    if (is_loopback_base_url(base_url))
        return std::string();
    return Error::make(ErrorCode::Refused, std::string(texts::key_required), "empty key for a remote address");
}

bool has_line_break_or_nul(std::string_view text)
{
    // The view is built with length 3 so the NUL is part of the set; a plain "\0\r\n" literal
    // would end at the NUL.
    return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

}
