#pragma once

#include <cstdint>

namespace capture {

// A rectangle in global screen pixels: origin at the top-left of the screen, y downwards.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    bool operator==(Rect const&) const = default;
    double right() const { return x + width; }
    double bottom() const { return y + height; }
    // The right and bottom edges lie outside.
    bool contains(double px, double py) const { return px >= x && px < right() && py >= y && py < bottom(); }
    bool encloses(Rect const& inner) const
    {
        return inner.x >= x && inner.y >= y && inner.right() <= right() && inner.bottom() <= bottom();
    }
};

using DisplayId = std::uint32_t;

// One display as the screen reports it now. A display that is gone or inactive is not reported.
struct DisplayInfo {
    DisplayId id = 0;
    Rect bounds;
    bool mirrored = false;
    bool operator==(DisplayInfo const&) const = default;
};

}
