/*
 * Checks a typed home address and reduces it to its origin, and finds the origin of the local home
 * this application runs. validate_home_origin parses the trimmed text with libcurl only to refuse
 * credentials, query, fragment and any path other than "/", then lets normalize_origin produce the
 * origin. An https origin always passes. Plain http passes only for a loopback host whose origin
 * equals the one local_home_origin gives, and that one exists only while the backend reports a
 * port and the recorded local state names the same address.
 */
#include "connector/home_address.h"

#include "backend/local_state.h"
#include "connector/texts.h"
#include "support/curl_url.h"
#include "support/home_origin.h"
#include "support/utf8.h"

#include <curl/curl.h>

namespace connector {

namespace {

constexpr std::size_t max_address_bytes = 2048;

Error refuse(std::string_view text)
{
    return Error::make(ErrorCode::Refused, std::string(text));
}

}

Result<HomeOrigin> validate_home_origin(std::string_view address, std::optional<std::string> const& local_home_origin)
{
    // Measured before trimming, so surrounding white space counts toward the limit.
    if (address.size() > max_address_bytes)
        return refuse(texts::home_address_too_long);
    std::string text(support::utf8::trim_white_space(address));
    support::CurlUrl url(curl_url());
    // A NUL would cut c_str() short, so libcurl would parse less text than normalize_origin later
    // sees.
    if (!url || text.find('\0') != std::string::npos
        || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return refuse(texts::home_address_incomplete);
    auto user = support::url_part(url.get(), CURLUPART_USER);
    auto path = support::url_part(url.get(), CURLUPART_PATH);
    // libcurl forgets an empty fragment, so the text itself is asked.
    bool const has_fragment = text.find('#') != std::string::npos;
    if (has_fragment || (user && !user->empty()) || support::url_part(url.get(), CURLUPART_PASSWORD)
        || support::url_part(url.get(), CURLUPART_QUERY) || (path && !path->empty() && *path != "/"))
        return refuse(texts::home_address_extras);
    auto origin = support::normalize_origin(text);
    if (!origin)
        return refuse(texts::home_address_not_https);
    if (origin->starts_with("https://"))
        return HomeOrigin { *origin, false };
    // The prefixes end in a colon, so only an origin that carries an explicit port can match.
    bool const loopback_host = origin->starts_with("http://127.0.0.1:") || origin->starts_with("http://[::1]:");
    if (loopback_host && local_home_origin && *origin == *local_home_origin)
        return HomeOrigin { *origin, true };
    return refuse(texts::plain_http_refused);
}

std::optional<std::string> local_home_origin(
    backend::Backend& backend, std::filesystem::path const& config_dir, std::filesystem::path const& data_dir)
{
    auto port = backend.running_home_port();
    if (!port)
        return std::nullopt;
    std::string origin = "http://127.0.0.1:" + std::to_string(*port);
    auto recorded = backend::load_local_state(config_dir, data_dir).url;
    // A missing record, or one whose normalized address differs, gives none.
    if (!recorded || support::normalize_origin(*recorded) != origin)
        return std::nullopt;
    return origin;
}

}
