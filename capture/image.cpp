#include "capture/image.h"

#include "support/result.h"

#include <algorithm>

namespace capture {

RgbImage RgbImage::filled(int width, int height, std::uint8_t red, std::uint8_t green, std::uint8_t blue)
{
    RgbImage image { width, height, {} };
    image.pixels.resize(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t i = 0; i < image.pixels.size(); i += 3) {
        image.pixels[i] = red;
        image.pixels[i + 1] = green;
        image.pixels[i + 2] = blue;
    }
    return image;
}

ImageView RgbImage::view() const
{
    return { pixels.data(), width, height, static_cast<std::size_t>(width) * 3, PixelLayout::rgb() };
}

namespace {

struct Span {
    int begin;
    int end;
};

// The source range that target index `i` of `target` covers in `source`, never empty.
std::vector<Span> spans(int source, int target)
{
    std::vector<Span> result(target);
    for (int i = 0; i < target; ++i) {
        int begin = static_cast<int>(static_cast<std::int64_t>(i) * source / target);
        int end = static_cast<int>(static_cast<std::int64_t>(i + 1) * source / target);
        begin = std::min(begin, source - 1);
        end = std::clamp(end, begin + 1, source);
        result[i] = { begin, end };
    }
    return result;
}

}

RgbImage scale_image(ImageView source, int width, int height)
{
    VERIFY(source.width > 0 && source.height > 0 && width > 0 && height > 0);
    RgbImage target { width, height, {} };
    target.pixels.resize(static_cast<std::size_t>(width) * height * 3);

    auto const columns = spans(source.width, width);
    auto const rows = spans(source.height, height);
    auto const& layout = source.layout;
    // Sums of one target row, three per target pixel.
    std::vector<std::uint64_t> sums(static_cast<std::size_t>(width) * 3);

    for (int ty = 0; ty < height; ++ty) {
        std::fill(sums.begin(), sums.end(), 0);
        for (int sy = rows[ty].begin; sy < rows[ty].end; ++sy) {
            auto const* row = source.data + static_cast<std::size_t>(sy) * source.stride;
            for (int tx = 0; tx < width; ++tx) {
                std::uint32_t red = 0, green = 0, blue = 0;
                auto const* pixel = row + static_cast<std::size_t>(columns[tx].begin) * layout.bytes_per_pixel;
                for (int sx = columns[tx].begin; sx < columns[tx].end; ++sx, pixel += layout.bytes_per_pixel) {
                    red += pixel[layout.red];
                    green += pixel[layout.green];
                    blue += pixel[layout.blue];
                }
                sums[tx * 3] += red;
                sums[tx * 3 + 1] += green;
                sums[tx * 3 + 2] += blue;
            }
        }
        auto const row_count = static_cast<std::uint64_t>(rows[ty].end - rows[ty].begin);
        auto* out = target.pixels.data() + static_cast<std::size_t>(ty) * width * 3;
        for (int tx = 0; tx < width; ++tx) {
            auto const count = row_count * static_cast<std::uint64_t>(columns[tx].end - columns[tx].begin);
            for (int c = 0; c < 3; ++c)
                out[tx * 3 + c] = static_cast<std::uint8_t>((sums[tx * 3 + c] + count / 2) / count);
        }
    }
    return target;
}

}
