#include "support/home_origin.h"

#include "support/curl_url.h"
#include "support/utf8.h"

#include <curl/curl.h>
#include <idn2.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace support {

namespace {

struct IdnTextDeleter {
    void operator()(char* text) const { idn2_free(text); }
};

// The ASCII form of an international host name (UTS #46 non-transitional, as browsers look
// names up), so that the Unicode and the punycode spelling of one host give one origin. None
// when the name is not valid, or when its mapping yields characters that no host name holds.
std::optional<std::string> ascii_host(std::string const& host)
{
    char* converted = nullptr;
    if (idn2_lookup_u8(reinterpret_cast<std::uint8_t const*>(host.c_str()),
            reinterpret_cast<std::uint8_t**>(&converted), IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL)
        != IDN2_OK)
        return std::nullopt;
    std::unique_ptr<char, IdnTextDeleter> owned(converted);
    std::string ascii(converted);
    auto is_host_character
        = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'; };
    if (ascii.empty() || !std::all_of(ascii.begin(), ascii.end(), is_host_character))
        return std::nullopt;
    return ascii;
}

bool is_ascii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}

std::optional<std::string> normalize_origin(std::string_view address)
{
    // The parser reads a C string, so a NUL would silently end the address early.
    if (address.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string text(utf8::trim_white_space(address));
    CurlUrl url(curl_url());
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
    // The parser decodes percent escapes in the host and keeps a "%" that starts none. No host
    // name holds one, and the origin made with it would not reduce again.
    if (host->find('%') != std::string::npos)
        return std::nullopt;
    // The parser decodes percent escapes in the host, so its bytes are checked only here.
    bool const international = !is_ascii(*host);
    if (international) {
        if (!utf8::is_valid(*host))
            return std::nullopt;
        host = ascii_host(*host);
        if (!host)
            return std::nullopt;
    }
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
    // The ASCII form may spell an address ("https://¹" gives "https://1", which is 0.0.0.1), which
    // the parser writes in its own form only when it reads it: the origin is read once more.
    if (international)
        return normalize_origin(origin);
    return origin;
}

bool is_loopback_http_origin(std::string_view origin)
{
    return origin.starts_with("http://127.0.0.1:") || origin.starts_with("http://localhost:")
        || origin.starts_with("http://[::1]:");
}

}
