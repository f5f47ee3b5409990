#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace capture::test_support {

struct DecodedPng {
    int width = 0;
    int height = 0;
    bool rgb_8bit = false; // the file itself is 8-bit RGB without alpha
    std::vector<std::uint8_t> rgb; // decoded as packed RGB
    std::uint8_t const* pixel(int x, int y) const { return rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3; }
};

std::optional<DecodedPng> decode_png(std::string_view bytes);

}
