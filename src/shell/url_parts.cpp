/*
 * Splits a URL into parts with libcurl's URL API. The handle is held by a unique_ptr, so every
 * return path frees it. Each part curl allocates is copied into a std::string.
 */
#include "shell/url_parts.h"

#include <curl/curl.h>

#include <memory>

namespace shell {

namespace {

struct UrlHandleDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// Answers nullopt when curl reports an error or gives no text; otherwise copies the text and frees
// curl's buffer.
std::optional<std::string> part(CURLU* handle, CURLUPart which)
{
    char* value = nullptr;
    if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || value == nullptr)
        return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

}

// Only A to Z change; every other byte, UTF-8 included, passes through as it is.
std::string ascii_lower(std::string_view text)
{
    std::string lowered(text);
    for (auto& c : lowered) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

std::optional<UrlParts> parse_url(std::string_view text)
{
    std::unique_ptr<CURLU, UrlHandleDeleter> handle(curl_url());
    if (!handle)
        return std::nullopt;
    std::string const owned(text);
    // An embedded NUL would end the C string early and let curl parse only a prefix, so such text
    // is rejected.
    if (owned.find('\0') != std::string::npos)
        return std::nullopt;
    // CURLU_NON_SUPPORT_SCHEME lets curl accept schemes it does not itself handle, so callers can
    // refuse them by name.
    if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    UrlParts parts;
    auto scheme = part(handle.get(), CURLUPART_SCHEME);
    auto serialized = part(handle.get(), CURLUPART_URL);
    // Only the scheme and serialized form are required; host and path become "" when absent, and
    // the rest stay optional.
    if (!scheme || !serialized)
        return std::nullopt;
    parts.scheme = ascii_lower(*scheme);
    parts.serialized = *serialized;
    parts.host = part(handle.get(), CURLUPART_HOST).value_or("");
    parts.port = part(handle.get(), CURLUPART_PORT);
    parts.user = part(handle.get(), CURLUPART_USER);
    parts.password = part(handle.get(), CURLUPART_PASSWORD);
    parts.path = part(handle.get(), CURLUPART_PATH).value_or("");
    parts.query = part(handle.get(), CURLUPART_QUERY);
    parts.fragment = part(handle.get(), CURLUPART_FRAGMENT);
    return parts;
}

}
