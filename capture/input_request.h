#pragma once

#include "capture/geometry.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace capture {

// Click positions are in ten-thousandths of the display's width and height.
inline constexpr int click_scale = 10'000;
inline constexpr std::size_t max_text_bytes = 96;

struct ClickRequest {
    int x = 0;
    int y = 0;
    bool operator==(ClickRequest const&) const = default;
};

struct TextRequest {
    std::string text;
    bool operator==(TextRequest const&) const = default;
};

using InputRequest = std::variant<ClickRequest, TextRequest>;

// Parses the JSON object of an `input` line. Strict: exactly the members of one kind, no
// duplicate names, whole numbers within range, and a short text without control characters
// or line breaks. None means the request is malformed.
std::optional<InputRequest> parse_input_request(std::string_view json);

// True when the text may be typed: 1 to 96 bytes of UTF-8 with no character of Unicode's
// control (Cc) or format (Cf) categories and no line or paragraph separator.
bool is_typable_text(std::string_view text);

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(Point const&) const = default;
};

// The global point of a click position on a display, in double precision.
Point map_click(Rect const& bounds, ClickRequest const& click);

}
