/*
 * Recognises the two kinds of link the application's scheme can open: pairing links, read into a
 * PairLink, and connect links, kept as text. Both first pass clean_link_text, which decodes UTF-8,
 * trims Unicode white space, rejects spaces and control characters inside and caps the length.
 * Pairing links are then parsed as a URL with exactly one `server` and one `link` parameter;
 * connect links are matched by prefix on a lowercased copy.
 */
#include "shell/opened_link.h"

#include "support/url_decode.h"
#include "support/url_parts.h"

#include <cstdint>
#include <vector>

namespace shell {

namespace {

// The cap applies to the trimmed text in bytes, not code points.
constexpr std::size_t max_link_bytes = 2048;

bool is_unicode_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes UTF-8 into code points with their byte offsets; none for malformed text.
struct CodePoint {
    char32_t value;
    std::size_t offset;
    std::size_t length;
};

// The lead byte sets the length: "é" is C3 A9, giving (0x03 << 6) | 0x29 = 0xE9. A stray
// continuation byte, a truncated sequence or a bad follow-on byte rejects the whole text.
std::optional<std::vector<CodePoint>> decode_utf8(std::string_view text)
{
    std::vector<CodePoint> points;
    std::size_t i = 0;
    while (i < text.size()) {
        auto const lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t value = 0;
        if (lead < 0x80) {
            length = 1;
            value = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            value = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            value = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            value = lead & 0x07;
        } else {
            return std::nullopt;
        }
        if (i + length > text.size())
            return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            auto const next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return std::nullopt;
            value = (value << 6) | (next & 0x3F);
        }
        points.push_back({ value, i, length });
        i += length;
    }
    return points;
}

// Trims Unicode white space at both ends and applies the length and character rules that
// both link forms share.
std::optional<std::string> clean_link_text(std::string_view text)
{
    auto points = decode_utf8(text);
    if (!points)
        return std::nullopt;
    std::size_t first = 0;
    std::size_t last = points->size();
    while (first < last && is_unicode_white_space((*points)[first].value))
        ++first;
    while (last > first && is_unicode_white_space((*points)[last - 1].value))
        --last;
    // Empty or all-white-space text is no link.
    if (first == last)
        return std::nullopt;
    for (std::size_t k = first; k < last; ++k) {
        auto const c = (*points)[k].value;
        // Inside the trimmed text, any space, C0 or C1 control, DEL or Unicode white space rejects
        // the link, so one link never carries spaces.
        if (c <= 0x20 || (c >= 0x7F && c <= 0x9F) || is_unicode_white_space(c))
            return std::nullopt;
    }
    // The recorded offsets map code points back to bytes, so the result is the original bytes
    // between the trimmed ends.
    auto const begin = (*points)[first].offset;
    auto const end = (*points)[last - 1].offset + (*points)[last - 1].length;
    // A trimmed link of 2049 bytes is refused; 2048 is accepted.
    if (end - begin > max_link_bytes)
        return std::nullopt;
    return std::string(text.substr(begin, end - begin));
}

std::optional<std::string> https_origin_of(std::string_view server)
{
    auto url = support::parse_url(server);
    // Only https with a host, no credentials, no path beyond "/" and no query or fragment gives an
    // origin.
    if (!url || url->scheme != "https" || url->host.empty())
        return std::nullopt;
    if ((url->user && !url->user->empty()) || url->password)
        return std::nullopt;
    if (!(url->path.empty() || url->path == "/") || url->query || url->fragment)
        return std::nullopt;
    std::string origin = "https://" + support::ascii_lower(url->host);
    if (url->port && *url->port != "443")
        origin += ":" + *url->port;
    return origin;
}

bool is_pairing_code(std::string_view code)
{
    // Exactly 12 characters, each A-Z or 2-7; the caller uppercases first.
    if (code.size() != 12)
        return false;
    for (char c : code) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')))
            return false;
    }
    return true;
}

std::string ascii_upper(std::string_view text)
{
    std::string upper(text);
    for (auto& c : upper) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

}

std::optional<PairLink> parse_pair_link(std::string_view text)
{
    auto cleaned = clean_link_text(text);
    if (!cleaned)
        return std::nullopt;
    auto url = support::parse_url(*cleaned);
    if (!url || url->scheme != "parvel" || url->host != "pair")
        return std::nullopt;
    // A path other than "/" or any fragment makes it something other than a pairing link.
    if (!(url->path.empty() || url->path == "/") || url->fragment)
        return std::nullopt;

    std::optional<std::string> server;
    std::optional<std::string> link;
    // Parameters split on '&'; empty pieces such as in "a&&b" are skipped.
    std::string_view query = url->query ? std::string_view(*url->query) : std::string_view();
    while (!query.empty()) {
        auto const amp = query.find('&');
        auto const pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty())
            continue;
        auto const eq = pair.find('=');
        // Keys and values are percent-decoded with '+' read as a space before they are compared.
        auto const key = support::percent_decode(pair.substr(0, eq), support::PlusAsSpace::Yes);
        auto value = eq == std::string_view::npos
            ? std::string()
            : support::percent_decode(pair.substr(eq + 1), support::PlusAsSpace::Yes);
        std::optional<std::string>* slot = key == "server" ? &server : key == "link" ? &link : nullptr;
        // An unknown key or a repeated one rejects the whole link: "server=a&server=b" is none.
        if (slot == nullptr || slot->has_value())
            return std::nullopt;
        *slot = std::move(value);
    }
    if (!server || !link)
        return std::nullopt;

    auto origin = https_origin_of(*server);
    if (!origin)
        return std::nullopt;
    // Uppercasing lets a lowercase code such as "abcdefgh2345" match.
    auto code = ascii_upper(*link);
    if (!is_pairing_code(code))
        return std::nullopt;
    return PairLink { std::move(*origin), std::move(code) };
}

std::optional<std::string> parse_connect_link(std::string_view text)
{
    auto cleaned = clean_link_text(text);
    if (!cleaned)
        return std::nullopt;
    std::string_view const prefix = "parvel://";
    std::string_view const word = "connect";
    // Matching uses a lowercased copy, but the text returned keeps its original case.
    auto const lowered = support::ascii_lower(*cleaned);
    std::string_view rest = lowered;
    if (!rest.starts_with(prefix))
        return std::nullopt;
    rest.remove_prefix(prefix.size());
    // One extra slash is allowed, so both "//connect" and "///connect" after the scheme match.
    if (rest.starts_with('/'))
        rest.remove_prefix(1);
    if (!rest.starts_with(word))
        return std::nullopt;
    rest.remove_prefix(word.size());
    // "connect" must end the text or be followed by '/', '?' or '#', so "connectx" is refused.
    if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#')
        return std::nullopt;
    return cleaned;
}

}
