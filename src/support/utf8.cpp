/*
 * Decodes and re-encodes UTF-8 by hand so text can be validated, cleaned, trimmed and cut by
 * scalar value. decode_at is the single decoder: it reports a scalar and its byte length, with
 * length 0 for malformed bytes. Every public function walks text through it or through
 * decode_next, which steps one byte past a malformed spot. append encodes a scalar back, so
 * functions that rebuild text turn each malformed byte into U+FFFD, while well-formed input comes
 * out as it went in.
 */
#include "support/utf8.h"

#include <utility>

namespace support::utf8 {

namespace {

bool is_continuation(unsigned char byte)
{
    // Continuation bytes have the form 10xxxxxx.
    return (byte & 0xC0) == 0x80;
}

// The scalar at `offset` and its length, or length 0 when the bytes there are malformed.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t offset)
{
    // The caller keeps offset below text.size(); bytes after the first are read only after the
    // remaining count has been checked.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[offset + i]); };
    std::size_t remaining = text.size() - offset;
    unsigned char first = byte(0);
    if (first < 0x80)
        return { first, 1 };

    std::size_t length;
    char32_t scalar;
    char32_t minimum;
    // The lead byte fixes the length and the low bits that start the scalar; minimum is the
    // smallest value that length may carry, so overlong forms are caught below. A stray
    // continuation byte, or a lead byte of 0xF8 or above, falls to the last branch.
    if ((first & 0xE0) == 0xC0) {
        length = 2, scalar = first & 0x1F, minimum = 0x80;
    } else if ((first & 0xF0) == 0xE0) {
        length = 3, scalar = first & 0x0F, minimum = 0x800;
    } else if ((first & 0xF8) == 0xF0) {
        length = 4, scalar = first & 0x07, minimum = 0x10000;
    } else {
        return { replacement_character, 0 };
    }
    if (remaining < length)
        return { replacement_character, 0 };
    for (std::size_t i = 1; i < length; ++i) {
        if (!is_continuation(byte(i)))
            return { replacement_character, 0 };
        scalar = (scalar << 6) | (byte(i) & 0x3F);
    }
    // Examples: C0 80 decodes to 0, below the minimum 0x80, so it is an overlong form; F4 90 80 80
    // decodes to 0x110000, which is too large; ED A0 80 decodes to the surrogate 0xD800.
    if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF))
        return { replacement_character, 0 };
    return { scalar, length };
}

}

bool is_valid(std::string_view text)
{
    for (std::size_t offset = 0; offset < text.size();) {
        auto [scalar, length] = decode_at(text, offset);
        if (length == 0)
            return false;
        offset += length;
    }
    return true;
}

char32_t decode_next(std::string_view text, std::size_t& offset)
{
    auto [scalar, length] = decode_at(text, offset);
    // Stepping one byte on malformed input guarantees progress, so a bad lead byte followed by
    // valid bytes yields one U+FFFD and then the valid scalars.
    offset += length == 0 ? 1 : length;
    return scalar;
}

void append(std::string& out, char32_t scalar)
{
    // The byte count follows the scalar's size; for example U+20AC is below 0x10000 and becomes E2
    // 82 AC.
    if (scalar < 0x80) {
        out.push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else if (scalar < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
}

bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

std::string_view trim_white_space(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [scalar, length] = decode_at(text, begin);
        // A malformed byte at the start stops the trim, so it is kept rather than treated as
        // space.
        if (length == 0 || !is_white_space(scalar))
            break;
        begin += length;
    }
    // Walk forward once more to find where the last non-space character ends.
    std::size_t end = begin;
    // Malformed bytes count as non-space and move end past them, so trailing malformed bytes
    // survive the trim; text that is all space leaves end equal to begin and yields an empty view.
    for (std::size_t offset = begin; offset < text.size();) {
        auto [scalar, length] = decode_at(text, offset);
        offset += length == 0 ? 1 : length;
        if (length == 0 || !is_white_space(scalar))
            end = offset;
    }
    return text.substr(begin, end - begin);
}

std::string replace_malformed(std::string_view bytes)
{
    // The check first spares rebuilding text that is already well-formed.
    if (is_valid(bytes))
        return std::string(bytes);
    std::string text;
    for (std::size_t offset = 0; offset < bytes.size();)
        append(text, decode_next(bytes, offset));
    return text;
}

std::string remove_control_characters(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t offset = 0; offset < text.size();) {
        char32_t scalar = decode_next(text, offset);
        // Malformed bytes arrive as U+FFFD, which is not a control, so they are kept as the
        // replacement character.
        if (!is_control(scalar))
            append(out, scalar);
    }
    return out;
}

std::string truncate(std::string_view text, std::size_t max_scalars)
{
    std::string out;
    std::size_t count = 0;
    // count rises once per appended scalar, so each malformed byte uses up one of max_scalars; a
    // max_scalars of 0 yields an empty string.
    for (std::size_t offset = 0; offset < text.size() && count < max_scalars; ++count)
        append(out, decode_next(text, offset));
    return out;
}

}
