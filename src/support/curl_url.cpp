/*
 * Copies one URL part out of curl's allocation into a std::string and frees curl's copy.
 */
#include "support/curl_url.h"

namespace support {

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags)
{
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr)
        return std::nullopt;
    std::string value(raw);
    curl_free(raw);
    return value;
}

}
