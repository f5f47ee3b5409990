#include "config/embedded_assets.h"

#include "config/assets/page_policy.h"
#include "support/url_decode.h"

namespace {

// The path relative to the table's root, as the serving rules read it.
std::string request_path(std::string_view path_with_query)
{
    auto const end = path_with_query.find_first_of("?#");
    auto path = support::percent_decode(path_with_query.substr(0, end));
    if (!path.empty() && path.back() == '/')
        path.pop_back();
    if (!path.empty() && path.front() == '/')
        path.erase(0, 1);
    if (path.empty())
        path = "index.html";
    return path;
}

}

namespace config {

AssetEntry const* resolve_embedded_asset(std::string_view path_with_query)
{
    auto const key = "/" + request_path(path_with_query);
    for (auto const& candidate : { key, key + ".html", key + "/index.html", std::string("/index.html") }) {
        if (auto const* entry = find_embedded_asset(candidate))
            return entry;
    }
    return nullptr;
}

std::optional<AssetResponse> serve_embedded_asset(std::string_view path_with_query)
{
    auto const* entry = resolve_embedded_asset(path_with_query);
    if (!entry)
        return std::nullopt;

    AssetResponse response;
    response.key = entry->key;
    response.media_type = media_type_for(entry->key);
    response.body = decompress_asset(*entry);
    if (response.media_type == "text/html")
        apply_page_policy(*entry, response);
    return response;
}

}
