#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

// What the content security policy needs to know about a page file: the hash sources that admit
// a script, and the inline scripts of an HTML page. Used when the page table is built and when a
// page is served.
namespace config {

// Standard base64 with padding.
std::string base64(std::span<unsigned char const> bytes);

// The policy source that admits exactly these script bytes: "'sha256-<base64 of SHA-256>'".
std::string sha256_source(std::string_view script);

// The text of each inline script of an HTML page (a script element without a src attribute), in
// page order. A light scan, not a full HTML parser: it knows tags, quoted attribute values and
// comments, which is what the pages here use.
std::vector<std::string_view> inline_scripts(std::string_view html);

}
