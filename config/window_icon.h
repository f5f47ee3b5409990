#pragma once

#include <cstdint>
#include <span>

// The application's icon: the build draws its vector picture (data/icons/com.lumaq.parvel.svg)
// at each size the desktop asks for, so every size has smooth edges of its own, and carries the
// drawings in the program. Constant data; any thread.
namespace config {

// One drawing of the icon: `size` pixels square, as a PNG file.
struct IconPicture {
    int size = 0;
    std::span<std::uint8_t const> png;
};

// Every drawing, smallest first: the windows carry them all and the desktop picks the size it
// shows; the About dialog takes its own.
std::span<IconPicture const> icon_pictures();

}
