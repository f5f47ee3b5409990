#pragma once

#include "capture/image.h"
#include "capture/output_size.h"

#include <cstddef>
#include <optional>
#include <string>

namespace capture {

// A frame's PNG never exceeds this, so the peer can read frames into a fixed buffer.
inline constexpr std::size_t max_png_bytes = 786'432;

// An 8-bit RGB PNG of the pixels; none when encoding fails.
std::optional<std::string> encode_png(ImageView image);

// Encodes the image at full size, then at 0.75, 0.5 and 0.32 of its size, and returns the first
// PNG of at most `limit` bytes; none when even the smallest is too large.
std::optional<std::string> encode_frame_png(ImageView image, std::size_t limit = max_png_bytes);

// `encode_frame_png` of `source` scaled to `size`, with the scaling done strip by strip beside
// the encoding at full size.
std::optional<std::string> scale_and_encode_frame_png(
    ImageView source, PixelSize size, std::size_t limit = max_png_bytes);

}
