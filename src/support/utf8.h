#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace support::utf8 {

inline constexpr char32_t replacement_character = 0xFFFD;

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
bool is_valid(std::string_view text);

// Reads one scalar value at `offset` and moves `offset` past it. A malformed sequence yields
// U+FFFD and moves past one byte, so every input can be walked to its end.
char32_t decode_next(std::string_view text, std::size_t& offset);

void append(std::string& out, char32_t scalar);

// The text with each malformed byte replaced by U+FFFD; well-formed text comes back unchanged.
std::string replace_malformed(std::string_view bytes);

// The Unicode White_Space property (tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t scalar);

// C0 (below U+0020) and DEL with C1 (U+007F to U+009F).
bool is_control(char32_t scalar);

// Drops White_Space characters at both ends; a view into `text`.
std::string_view trim_white_space(std::string_view text);

// The text without C0 and C1 control characters; malformed bytes become U+FFFD.
std::string remove_control_characters(std::string_view text);

// The first `max_scalars` scalar values of `text`; malformed bytes count one each and become
// U+FFFD.
std::string truncate(std::string_view text, std::size_t max_scalars);

}
