#pragma once

#include <cstdint>
#include <span>

namespace config {

// Raw 8-bit RGBA pixels, rows top to bottom.
struct WindowIcon {
    std::span<std::uint8_t const> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The 32 x 32 icon given to every window made without one of its own (4096 bytes).
// Drawn once on first use; safe to call from any thread.
WindowIcon default_window_icon();

}
