/*
 * Pulls apart URLs. leading_url_scheme() only scans for a scheme, with no full parse. parse_url()
 * hands the text to libcurl's URL API and copies each part out, lowering the scheme.
 */
#include "support/url_parts.h"

#include "support/curl_url.h"

#include <curl/curl.h>

namespace support {

std::string ascii_lower(std::string_view text)
{
    std::string lowered(text);
    for (auto& c : lowered) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

std::optional<std::string> leading_url_scheme(std::string_view text)
{
    std::size_t start = 0;
    // Leading spaces and control bytes (0x20 and below) are skipped, so "  HTTP:x" gives "http".
    while (start < text.size() && static_cast<unsigned char>(text[start]) <= 0x20)
        ++start;
    auto const is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (start == text.size() || !is_letter(text[start]))
        return std::nullopt;
    for (auto i = start + 1; i < text.size(); ++i) {
        char const c = text[i];
        if (c == ':')
            return ascii_lower(text.substr(start, i - start));
        // Scheme characters are letters, digits, "+", "-" and "."; text with no ":" has no scheme.
        if (!is_letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<UrlParts> parse_url(std::string_view text)
{
    support::CurlUrl handle(curl_url());
    if (!handle)
        return std::nullopt;
    std::string const owned(text);
    // c_str() would end the text at an embedded NUL, so such input is refused instead of being
    // parsed in shortened form.
    if (owned.find('\0') != std::string::npos)
        return std::nullopt;
    // CURLU_NON_SUPPORT_SCHEME lets schemes libcurl cannot fetch parse too.
    if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    UrlParts parts;
    auto scheme = support::url_part(handle.get(), CURLUPART_SCHEME);
    auto serialized = support::url_part(handle.get(), CURLUPART_URL);
    if (!scheme || !serialized)
        return std::nullopt;
    parts.scheme = ascii_lower(*scheme);
    parts.serialized = *serialized;
    // Host and path fall back to empty strings; the other parts stay empty optionals when
    // url_part() gives nothing.
    parts.host = support::url_part(handle.get(), CURLUPART_HOST).value_or("");
    parts.port = support::url_part(handle.get(), CURLUPART_PORT);
    parts.user = support::url_part(handle.get(), CURLUPART_USER);
    parts.password = support::url_part(handle.get(), CURLUPART_PASSWORD);
    parts.path = support::url_part(handle.get(), CURLUPART_PATH).value_or("");
    parts.query = support::url_part(handle.get(), CURLUPART_QUERY);
    parts.fragment = support::url_part(handle.get(), CURLUPART_FRAGMENT);
    return parts;
}

}
