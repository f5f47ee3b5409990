#include "support/home_origin.h"

#include "support/utf8.h"

#include <curl/curl.h>
#include <memory>

namespace support {

namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

// The part's text, or none when the URL lacks it.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0)
{
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, flags) != CURLUE_OK)
        return std::nullopt;
    std::unique_ptr<char, CurlTextDeleter> owned(raw);
    return std::string(raw);
}

}

std::optional<std::string> normalize_origin(std::string_view address)
{
    std::string text(utf8::trim_white_space(address));
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url)
        return std::nullopt;
    // Unknown schemes are parsed too so that they are refused below by the same rule.
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;

    // "https://@host" and "https://:@host" name nobody and stay acceptable.
    auto user = url_part(url.get(), CURLUPART_USER);
    auto password = url_part(url.get(), CURLUPART_PASSWORD);
    if ((user && !user->empty()) || (password && !password->empty()))
        return std::nullopt;
    auto host = url_part(url.get(), CURLUPART_HOST);
    if (!host || host->empty())
        return std::nullopt;
    for (char& c : *host) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }

    bool loopback = *host == "127.0.0.1" || *host == "localhost" || *host == "[::1]";
    auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    if (!scheme || !(*scheme == "https" || (*scheme == "http" && loopback)))
        return std::nullopt;

    std::string origin = *scheme + "://" + *host;
    if (auto port = url_part(url.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT))
        origin += ":" + *port;
    return origin;
}

bool is_loopback_http_origin(std::string_view origin)
{
    return origin.starts_with("http://127.0.0.1:") || origin.starts_with("http://localhost:")
        || origin.starts_with("http://[::1]:");
}

}
