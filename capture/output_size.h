#pragma once

#include <optional>

namespace capture {

struct PixelSize {
    int width = 0;
    int height = 0;
    bool operator==(PixelSize const&) const = default;
};

// Frames are at most 1280 x 900 pixels and never enlarged.
inline constexpr double max_frame_width = 1280;
inline constexpr double max_frame_height = 900;

// The size of a frame of a w x h display; none when w or h is not finite or not above 0.
std::optional<PixelSize> output_size(double w, double h);

// w x h scaled by `factor`, each side truncated and at least 1.
PixelSize scaled_size(double w, double h, double factor);

}
