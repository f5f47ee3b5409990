#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The pages of the application's own windows, compiled into the executable: every file of the
// pages/ folder as one brotli stream, keyed by its path with one leading "/". The table is
// constant data, read-only for the life of the process; any thread may use it.
namespace config {

struct AssetEntry {
    std::string_view key; // "/starting.html"; compared exactly, case-sensitively
    std::string_view compressed; // one complete brotli stream
    std::size_t size = 0; // length of the decompressed file
    // Content-security sources ('sha256-…') of the page's inline scripts; empty for other files.
    std::span<std::string_view const> inline_script_hashes;
};

// Every entry, sorted by key.
std::span<AssetEntry const> embedded_assets();

// One content-security source ('sha256-<base64>') for each .js file of the table, sorted by text.
std::span<std::string_view const> embedded_script_hashes();

// The entry with exactly this key, or null.
AssetEntry const* find_embedded_asset(std::string_view key);

// The file's bytes. The table's streams always decompress; nothing is cached, so every call
// decompresses again.
std::string decompress_asset(AssetEntry const&);

// The media type of a file by its name's extension ("text/html", "font/woff2", ...); a name
// without an extension is plain text, an unknown extension "application/octet-stream".
std::string_view media_type_for(std::string_view key);

// The entry that answers a request path as the page scheme sees it: the query and fragment are
// dropped, the path is percent-decoded and loses one trailing "/", and an empty path stands for
// "index.html". Then the path is tried as it is, with ".html", with "/index.html", and at last as
// "/index.html"; the first entry found answers. Null when none does.
AssetEntry const* resolve_embedded_asset(std::string_view path_with_query);

struct AssetResponse {
    std::string key; // the entry that answered
    std::string body;
    std::string media_type;
    // Extra response headers; an HTML answer carries "Content-Security-Policy".
    std::vector<std::pair<std::string, std::string>> headers;
};

// The answer of the page scheme to a request path, or nullopt for "not found". Every HTML answer
// carries the application's content security policy with the script hashes of the table (and of
// the page's inline scripts) added to script-src; the nonce placeholders of a page are replaced by
// fresh nonces that the policy admits too.
std::optional<AssetResponse> serve_embedded_asset(std::string_view path_with_query);

// Placeholders a page may carry in a nonce attribute; each answer gets fresh nonces for them.
inline constexpr std::string_view style_nonce_placeholder = "__PARVEL_STYLE_NONCE__";
inline constexpr std::string_view script_nonce_placeholder = "__PARVEL_SCRIPT_NONCE__";

}
