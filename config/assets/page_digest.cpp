#include "config/assets/page_digest.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>

namespace {

bool starts_with_ignoring_case(std::string_view text, std::size_t at, std::string_view prefix)
{
    if (text.size() - at < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != prefix[i])
            return false;
    }
    return true;
}

std::size_t find_ignoring_case(std::string_view text, std::string_view lower_needle, std::size_t from)
{
    for (std::size_t at = from; at < text.size(); ++at) {
        if (starts_with_ignoring_case(text, at, lower_needle))
            return at;
    }
    return std::string_view::npos;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Reads the attributes of a start tag from just after its name; returns the position after ">"
// (or the text's end) and whether a src attribute was among them.
std::size_t scan_start_tag(std::string_view html, std::size_t at, bool& has_src)
{
    has_src = false;
    while (at < html.size()) {
        char c = html[at];
        if (c == '>')
            return at + 1;
        if (is_space(c) || c == '/') {
            ++at;
            continue;
        }
        std::size_t name_start = at;
        while (at < html.size() && !is_space(html[at]) && html[at] != '=' && html[at] != '>' && html[at] != '/')
            ++at;
        std::string name(html.substr(name_start, at - name_start));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
        if (name == "src")
            has_src = true;
        while (at < html.size() && is_space(html[at]))
            ++at;
        if (at < html.size() && html[at] == '=') {
            ++at;
            while (at < html.size() && is_space(html[at]))
                ++at;
            if (at < html.size() && (html[at] == '"' || html[at] == '\'')) {
                auto close = html.find(html[at], at + 1);
                at = close == std::string_view::npos ? html.size() : close + 1;
            } else {
                while (at < html.size() && !is_space(html[at]) && html[at] != '>')
                    ++at;
            }
        }
    }
    return at;
}

}

namespace config {

std::string base64(std::span<unsigned char const> bytes)
{
    auto const variant = sodium_base64_VARIANT_ORIGINAL;
    std::string text(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), variant);
    text.resize(text.size() - 1); // the terminating NUL
    return text;
}

std::string sha256_source(std::string_view script)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<unsigned char const*>(script.data()), script.size());
    return "'sha256-" + base64(digest) + "'";
}

std::vector<std::string_view> inline_scripts(std::string_view html)
{
    std::vector<std::string_view> scripts;
    std::size_t at = 0;
    while ((at = html.find('<', at)) != std::string_view::npos) {
        if (html.compare(at, 4, "<!--") == 0) {
            auto end = html.find("-->", at + 4);
            if (end == std::string_view::npos)
                break;
            at = end + 3;
            continue;
        }
        bool const is_script = starts_with_ignoring_case(html, at, "<script")
            && (at + 7 == html.size() || is_space(html[at + 7]) || html[at + 7] == '>' || html[at + 7] == '/');
        if (!is_script) {
            ++at;
            continue;
        }
        bool has_src = false;
        std::size_t body_start = scan_start_tag(html, at + 7, has_src);
        std::size_t body_end = find_ignoring_case(html, "</script", body_start);
        if (body_end == std::string_view::npos)
            body_end = html.size();
        if (!has_src)
            scripts.push_back(html.substr(body_start, body_end - body_start));
        at = body_end;
    }
    return scripts;
}

}
