#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace capture {

// Where the colour bytes of one pixel sit, so screen pixels can be read without converting them first.
struct PixelLayout {
    int bytes_per_pixel = 3;
    int red = 0;
    int green = 1;
    int blue = 2;

    static PixelLayout rgb() { return {}; }
};

// Borrowed pixels, 8 bits per colour.
struct ImageView {
    std::uint8_t const* data = nullptr;
    int width = 0;
    int height = 0;
    std::size_t stride = 0; // bytes from one row to the next
    PixelLayout layout;
};

// Owned 8-bit RGB pixels without alpha, rows packed.
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;

    static RgbImage filled(int width, int height, std::uint8_t red, std::uint8_t green, std::uint8_t blue);
    ImageView view() const;
};

// Resizes by averaging the source pixels that each target pixel covers (a box filter), which
// keeps text readable when shrinking. Enlarging repeats pixels. Sizes must be at least 1.
RgbImage scale_image(ImageView source, int width, int height);

// The same for target rows [first, last) of `target`, whose size is set and whose other rows
// are left alone, so strips of one image can be scaled on different threads.
void scale_rows(ImageView source, RgbImage& target, int first, int last);

}
