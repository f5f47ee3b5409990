/*
 * Decodes PNG bytes from memory into packed 8-bit RGB with libpng's simplified API. It records
 * whether the file itself was 8-bit RGB before conversion, and returns nullopt when libpng cannot
 * read the data.
 */
#include "capture/png_decode.h"

#include <png.h>

namespace capture::test_support {

std::optional<DecodedPng> decode_png(std::string_view bytes)
{
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        return std::nullopt;
    DecodedPng decoded;
    decoded.width = static_cast<int>(image.width);
    decoded.height = static_cast<int>(image.height);
    // The file's own format must be read before the next line overwrites it, or every image would
    // look like RGB.
    decoded.rgb_8bit = image.format == PNG_FORMAT_RGB;
    image.format = PNG_FORMAT_RGB;
    decoded.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, decoded.rgb.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return decoded;
}

}
