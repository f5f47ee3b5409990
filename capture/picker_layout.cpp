#include "capture/picker_layout.h"

namespace capture {

namespace {
constexpr int margin = 16;
constexpr int gap = 8;
constexpr int button_width = 360;
constexpr int button_height = 40;
constexpr int heading_height = 28;
}

PickerLayout picker_layout(std::size_t display_count)
{
    PickerLayout layout;
    layout.width = margin * 2 + button_width;
    int y = margin;
    layout.heading = { margin, y, button_width, heading_height };
    y += heading_height + gap;
    for (std::size_t i = 0; i < display_count; ++i) {
        layout.choices.push_back({ margin, y, button_width, button_height });
        y += button_height + gap;
    }
    y += gap;
    layout.cancel = { margin, y, button_width, button_height };
    layout.height = y + button_height + margin;
    return layout;
}

}
