#pragma once

#include <cstdint>
#include <span>

// The application's icon: the build draws its vector picture (data/icons/com.lumaq.parvel.svg)
// at each size the desktop asks for, so every size has smooth edges of its own, and carries the
// drawings in the program. Constant data; any thread.
namespace config {

// Raw 8-bit RGBA pixels, rows top to bottom.
struct WindowIcon {
    std::span<std::uint8_t const> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// One drawing of the icon: `size` pixels square, as a PNG file.
struct IconPicture {
    int size = 0;
    std::span<std::uint8_t const> png;
};

// Every drawing, smallest first: the windows carry them all and the desktop picks the size it
// shows; the About dialog takes its own.
std::span<IconPicture const> icon_pictures();

// The 32 x 32 icon given to every window made without one of its own (4096 bytes).
WindowIcon default_window_icon();

}
