#pragma once

#include <cstddef>
#include <vector>

namespace capture {

struct Box {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool contains(int px, int py) const { return px >= x && px < x + width && py >= y && py < y + height; }
    int center_x() const { return x + width / 2; }
    int center_y() const { return y + height / 2; }
};

// Where the picker draws its parts, in window pixels: a heading, one button per display in the
// order offered, then the cancel button.
struct PickerLayout {
    int width = 0;
    int height = 0;
    Box heading;
    std::vector<Box> choices;
    Box cancel;
};

PickerLayout picker_layout(std::size_t display_count);

}
