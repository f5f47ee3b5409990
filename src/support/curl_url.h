#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace support {

struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// An address parsed with curl's URL API (curl_url()), freed with it.
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// The text of one part of `url` as curl gives it with `flags`, or none when the address has no
// such part.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0);

}
