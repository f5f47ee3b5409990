#pragma once

#include <string>
#include <string_view>

namespace support {

// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c);

enum class PlusAsSpace { No, Yes };

// "%XY" becomes the byte XY; a "%" without two hex digits after it stays as it is. With
// PlusAsSpace::Yes (form encoding, as in query strings) "+" becomes a space.
std::string percent_decode(std::string_view text, PlusAsSpace plus = PlusAsSpace::No);

}
