#include "capture/image.h"

#include "capture/row_strips.h"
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
    int count() const { return end - begin; }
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

// Rounded division of a sum of 8-bit values by their count through a multiplication, which costs a
// fraction of a division: with m = ceil(2^32 / count), (sum + count / 2) * m >> 32 is exact for
// counts below 4096; larger boxes divide.
class Divider {
public:
    explicit Divider(std::uint32_t count)
        : m_count(count)
        , m_half(count / 2)
        , m_multiplier(((std::uint64_t(1) << 32) + count - 1) / count)
        , m_exact(count < 4096)
    {
    }
    std::uint8_t operator()(std::uint32_t sum) const
    {
        if (m_exact)
            return static_cast<std::uint8_t>(((sum + m_half) * m_multiplier) >> 32);
        return static_cast<std::uint8_t>((std::uint64_t(sum) + m_half) / m_count);
    }

private:
    std::uint32_t m_count;
    std::uint64_t m_half;
    std::uint64_t m_multiplier;
    bool m_exact;
};

// Sets the column sums to one source row's bytes (padding included) or adds the row to them;
// the compiler turns both into wide vector operations once it knows the two do not overlap.
void set_row(std::uint8_t const* __restrict row, std::size_t bytes, std::uint32_t* __restrict sums)
{
    for (std::size_t i = 0; i < bytes; ++i)
        sums[i] = row[i];
}

void add_row(std::uint8_t const* __restrict row, std::size_t bytes, std::uint32_t* __restrict sums)
{
    for (std::size_t i = 0; i < bytes; ++i)
        sums[i] += row[i];
}

}

void scale_rows(ImageView source, RgbImage& target, int first, int last)
{
    VERIFY(source.width > 0 && source.height > 0 && target.width > 0 && target.height > 0);
    VERIFY(first >= 0 && first <= last && last <= target.height);
    VERIFY(target.pixels.size() == static_cast<std::size_t>(target.width) * target.height * 3);
    auto const columns = spans(source.width, target.width);
    auto const rows = spans(source.height, target.height);
    auto const& layout = source.layout;
    auto const pixel_bytes = static_cast<std::size_t>(layout.bytes_per_pixel);
    auto const row_bytes = static_cast<std::size_t>(source.width) * pixel_bytes;
    // First the source rows that one target row covers are summed byte by byte, then the columns
    // that each target pixel covers.
    std::vector<std::uint32_t> column_sums(row_bytes);
    // One divider per target column for each number of source rows a target row covers; those
    // numbers differ by at most one, so there are two sets at most.
    std::vector<std::vector<Divider>> dividers;

    for (int ty = first; ty < last; ++ty) {
        auto const row_span = rows[ty];
        auto const* row = source.data + static_cast<std::size_t>(row_span.begin) * source.stride;
        set_row(row, row_bytes, column_sums.data());
        for (int sy = row_span.begin + 1; sy < row_span.end; ++sy)
            add_row(row += source.stride, row_bytes, column_sums.data());

        auto const row_count = static_cast<std::size_t>(row_span.count());
        if (dividers.size() <= row_count)
            dividers.resize(row_count + 1);
        auto& row_dividers = dividers[row_count];
        if (row_dividers.empty()) {
            for (auto const& column : columns)
                row_dividers.emplace_back(static_cast<std::uint32_t>(row_count) * static_cast<std::uint32_t>(column.count()));
        }
        auto* out = target.pixels.data() + static_cast<std::size_t>(ty) * target.width * 3;
        for (int tx = 0; tx < target.width; ++tx, out += 3) {
            auto const* sum = column_sums.data() + static_cast<std::size_t>(columns[tx].begin) * pixel_bytes;
            std::uint32_t red = 0, green = 0, blue = 0;
            for (int n = columns[tx].count(); n > 0; --n, sum += pixel_bytes) {
                red += sum[layout.red];
                green += sum[layout.green];
                blue += sum[layout.blue];
            }
            auto const& divide = row_dividers[static_cast<std::size_t>(tx)];
            out[0] = divide(red);
            out[1] = divide(green);
            out[2] = divide(blue);
        }
    }
}

RgbImage scale_image(ImageView source, int width, int height)
{
    VERIFY(source.width > 0 && source.height > 0 && width > 0 && height > 0);
    RgbImage target { width, height, {} };
    target.pixels.resize(static_cast<std::size_t>(width) * height * 3);
    for_each_row_strip(height, 64, [&](int, int first, int last) { scale_rows(source, target, first, last); });
    return target;
}

}
