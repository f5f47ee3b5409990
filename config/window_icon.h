#pragma once

#include <cstdint>
#include <span>
#include <vector>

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

// The same picture drawn `size` pixels square (8-bit RGBA, rows top to bottom), its edges
// smoothed, for the icons installed for the desktop and for the About dialog.
std::vector<std::uint8_t> draw_window_icon(int size);

}
