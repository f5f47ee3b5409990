#include "config/embedded_assets.h"

#include "support/result.h"

#include <brotli/decode.h>

#include <algorithm>

namespace config {

AssetEntry const* find_embedded_asset(std::string_view key)
{
    auto const assets = embedded_assets();
    auto it = std::lower_bound(assets.begin(), assets.end(), key,
        [](AssetEntry const& entry, std::string_view wanted) { return entry.key < wanted; });
    if (it == assets.end() || it->key != key)
        return nullptr;
    return &*it;
}

std::string decompress_asset(AssetEntry const& entry)
{
    std::string bytes(entry.size, '\0');
    std::size_t decoded = bytes.size();
    auto const result = BrotliDecoderDecompress(entry.compressed.size(),
        reinterpret_cast<uint8_t const*>(entry.compressed.data()), &decoded, reinterpret_cast<uint8_t*>(bytes.data()));
    // The build checked every stream, so a failure here is a broken executable.
    VERIFY(result == BROTLI_DECODER_RESULT_SUCCESS && decoded == entry.size);
    return bytes;
}

std::string_view media_type_for(std::string_view key)
{
    struct Type {
        std::string_view extension;
        std::string_view media_type;
    };
    static constexpr Type types[] = {
        { "css", "text/css" },
        { "gif", "image/gif" },
        { "htm", "text/html" },
        { "html", "text/html" },
        { "ico", "image/vnd.microsoft.icon" },
        { "jpeg", "image/jpeg" },
        { "jpg", "image/jpeg" },
        { "js", "text/javascript" },
        { "json", "application/json" },
        { "map", "application/json" },
        { "mjs", "text/javascript" },
        { "otf", "font/otf" },
        { "png", "image/png" },
        { "svg", "image/svg+xml" },
        { "ttf", "font/ttf" },
        { "txt", "text/plain" },
        { "wasm", "application/wasm" },
        { "webp", "image/webp" },
        { "woff", "font/woff" },
        { "woff2", "font/woff2" },
    };
    auto const name = key.substr(key.rfind('/') + 1);
    auto const dot = name.rfind('.');
    // NOTICE, LICENSE and the like: text files by convention.
    if (dot == std::string_view::npos || dot == 0)
        return "text/plain";
    auto const extension = name.substr(dot + 1);
    for (auto const& type : types) {
        if (type.extension == extension)
            return type.media_type;
    }
    return "application/octet-stream";
}

}
