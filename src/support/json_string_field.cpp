/*
 * Finds a quoted key by plain substring search, then scans past white space, a colon and more
 * white space to a string value, decoding backslash escapes as it copies.
 */
#include "support/json_string_field.h"

#include "support/utf8.h"

namespace support {

namespace {

std::size_t skip_white_space(std::string_view text, std::size_t offset)
{
    while (offset < text.size()) {
        std::size_t next = offset;
        // offset moves to next only once the character there has proved to be white space.
        if (!utf8::is_white_space(utf8::decode_next(text, next)))
            break;
        offset = next;
    }
    return offset;
}

}

std::optional<std::string> json_string_field(std::string_view text, std::string_view key)
{
    std::string needle = "\"" + std::string(key) + "\"";
    auto found = text.find(needle);
    if (found == std::string_view::npos)
        return std::nullopt;

    auto offset = skip_white_space(text, found + needle.size());
    if (offset >= text.size() || text[offset] != ':')
        return std::nullopt;
    offset = skip_white_space(text, offset + 1);
    if (offset >= text.size() || text[offset] != '"')
        return std::nullopt;
    ++offset;

    std::string value;
    while (offset < text.size()) {
        char c = text[offset++];
        if (c == '"')
            return value;
        if (c != '\\') {
            value.push_back(c);
            continue;
        }
        // A backslash as the last byte leaves the string unterminated, so there is no value.
        if (offset >= text.size())
            return std::nullopt;
        char escaped = text[offset++];
        // The character after any other backslash is kept as written, so \" adds a quote without
        // ending the string.
        value.push_back(escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped);
    }
    return std::nullopt;
}

}
