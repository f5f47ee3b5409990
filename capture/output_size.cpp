#include "capture/output_size.h"

#include <algorithm>
#include <cmath>

namespace capture {

PixelSize scaled_size(double w, double h, double factor)
{
    auto side = [&](double length) { return std::max(1, static_cast<int>(length * factor)); };
    return { side(w), side(h) };
}

std::optional<PixelSize> output_size(double w, double h)
{
    if (!std::isfinite(w) || !std::isfinite(h) || !(w > 0) || !(h > 0))
        return std::nullopt;
    double const scale = std::min({ 1.0, max_frame_width / w, max_frame_height / h });
    return scaled_size(w, h, scale);
}

}
