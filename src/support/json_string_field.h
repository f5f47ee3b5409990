#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace support {

// A plain text search, not a JSON parser: the string value after the FIRST place where
// "key" (quoted) appears anywhere in `text`, nested objects and string values included.
// When that first place is not followed by a colon and a string, there is no value; later
// places are not tried. Escapes: \n and \t are decoded, any other escaped character stands
// for itself (\u is not decoded). An unterminated string gives no value.
std::optional<std::string> json_string_field(std::string_view text, std::string_view key);

}
