#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace places {

// A user's text without C0 and C1 control characters, cut to at most `max_characters`
// Unicode scalar values (counted after the removal). Malformed UTF-8 bytes become U+FFFD.
// Surrounding white space is kept: callers trim first.
std::string clean_text(std::string_view text, std::size_t max_characters);

}
