#include "capture/png_encoder.h"

#include "capture/output_size.h"

#include <png.h>

#include <array>

namespace capture {

namespace {

// libpng's simplified writer wants packed RGB rows; screen pixels arrive in other layouts.
bool is_packed_rgb(ImageView const& image)
{
    auto const& layout = image.layout;
    return layout.bytes_per_pixel == 3 && layout.red == 0 && layout.green == 1 && layout.blue == 2;
}

}

std::optional<std::string> encode_png(ImageView image)
{
    if (image.width <= 0 || image.height <= 0 || image.data == nullptr)
        return std::nullopt;
    if (!is_packed_rgb(image)) {
        auto const packed = scale_image(image, image.width, image.height);
        return encode_png(packed.view());
    }

    png_image png {};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGB;
    auto const stride = static_cast<png_int_32>(image.stride);

    // One pass into a buffer of the largest size libpng can produce; asking for the size first
    // would compress twice.
    png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(png);
    std::string bytes(size, '\0');
    bool const written = png_image_write_to_memory(&png, bytes.data(), &size, 0, image.data, stride, nullptr);
    png_image_free(&png);
    if (!written)
        return std::nullopt;
    bytes.resize(size);
    return bytes;
}

std::optional<std::string> encode_frame_png(ImageView image, std::size_t limit)
{
    constexpr std::array factors { 1.0, 0.75, 0.5, 0.32 };
    for (double const factor : factors) {
        std::optional<std::string> png;
        if (factor == 1.0) {
            png = encode_png(image);
        } else {
            auto const size = scaled_size(image.width, image.height, factor);
            auto const smaller = scale_image(image, size.width, size.height);
            png = encode_png(smaller.view());
        }
        if (png && png->size() <= limit)
            return png;
    }
    return std::nullopt;
}

}
