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
template<typename Sum> void set_row(std::uint8_t const* __restrict row, std::size_t bytes, Sum* __restrict sums)
{
    for (std::size_t i = 0; i < bytes; ++i)
        sums[i] = row[i];
}

template<typename Sum> void add_row(std::uint8_t const* __restrict row, std::size_t bytes, Sum* __restrict sums)
{
    for (std::size_t i = 0; i < bytes; ++i)
        sums[i] = static_cast<Sum>(sums[i] + row[i]);
}

// Where a target pixel's columns start in the column sums, and how many there are.
struct Columns {
    std::uint32_t first;
    std::uint32_t count;
};

// The colour lanes of the layouts that screens deliver (X11's 32-bit pixels in either byte order)
// and of packed RGB, known at compile time so that a pixel's sums stay in registers.
struct FixedLayout {
    int bytes_per_pixel, red, green, blue;
};
constexpr FixedLayout bgrx { 4, 2, 1, 0 }, rgbx { 4, 0, 1, 2 }, packed_rgb { 3, 0, 1, 2 };
constexpr FixedLayout any_layout { 0, 0, 0, 0 };

// Adds up the columns that each target pixel covers and divides by the box's size.
template<FixedLayout Fixed, typename Sum>
void divide_columns(Sum const* __restrict sums, std::vector<Columns> const& columns,
    std::vector<Divider> const& dividers, PixelLayout const& layout, std::uint8_t* __restrict out)
{
    constexpr bool fixed = Fixed.bytes_per_pixel > 0;
    std::size_t const step = fixed ? Fixed.bytes_per_pixel : static_cast<std::size_t>(layout.bytes_per_pixel);
    std::size_t const red = fixed ? Fixed.red : static_cast<std::size_t>(layout.red);
    std::size_t const green = fixed ? Fixed.green : static_cast<std::size_t>(layout.green);
    std::size_t const blue = fixed ? Fixed.blue : static_cast<std::size_t>(layout.blue);
    for (std::size_t tx = 0; tx < columns.size(); ++tx, out += 3) {
        auto const* sum = sums + columns[tx].first;
        std::uint32_t red_total = 0, green_total = 0, blue_total = 0;
        for (std::uint32_t n = columns[tx].count; n > 0; --n, sum += step) {
            red_total += sum[red];
            green_total += sum[green];
            blue_total += sum[blue];
        }
        auto const& divide = dividers[tx];
        out[0] = divide(red_total);
        out[1] = divide(green_total);
        out[2] = divide(blue_total);
    }
}

template<typename Sum>
void scale_rows_with(ImageView const& source, RgbImage& target, int first, int last, std::vector<Span> const& rows)
{
    auto const& layout = source.layout;
    auto const pixel_bytes = static_cast<std::size_t>(layout.bytes_per_pixel);
    auto const row_bytes = static_cast<std::size_t>(source.width) * pixel_bytes;
    std::vector<Columns> columns;
    for (auto const& span : spans(source.width, target.width))
        columns.push_back({ static_cast<std::uint32_t>(static_cast<std::size_t>(span.begin) * pixel_bytes),
            static_cast<std::uint32_t>(span.count()) });
    // First the source rows that one target row covers are summed byte by byte, then the columns
    // that each target pixel covers.
    std::vector<Sum> column_sums(row_bytes);
    // One divider per target column for each number of source rows a target row covers; those
    // numbers differ by at most one, so there are two sets at most.
    std::vector<std::vector<Divider>> dividers;

    for (int ty = first; ty < last; ++ty) {
        auto const row_span = rows[static_cast<std::size_t>(ty)];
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
                row_dividers.emplace_back(static_cast<std::uint32_t>(row_count) * column.count);
        }
        auto* out = target.pixels.data() + static_cast<std::size_t>(ty) * static_cast<std::size_t>(target.width) * 3;
        auto const is = [&](FixedLayout fixed) {
            return layout.bytes_per_pixel == fixed.bytes_per_pixel && layout.red == fixed.red
                && layout.green == fixed.green && layout.blue == fixed.blue;
        };
        if (is(bgrx))
            divide_columns<bgrx>(column_sums.data(), columns, row_dividers, layout, out);
        else if (is(rgbx))
            divide_columns<rgbx>(column_sums.data(), columns, row_dividers, layout, out);
        else if (is(packed_rgb))
            divide_columns<packed_rgb>(column_sums.data(), columns, row_dividers, layout, out);
        else
            divide_columns<any_layout>(column_sums.data(), columns, row_dividers, layout, out);
    }
}

}

void scale_rows(ImageView source, RgbImage& target, int first, int last)
{
    VERIFY(source.width > 0 && source.height > 0 && target.width > 0 && target.height > 0);
    VERIFY(first >= 0 && first <= last && last <= target.height);
    VERIFY(target.pixels.size() == static_cast<std::size_t>(target.width) * target.height * 3);
    auto const rows = spans(source.height, target.height);
    // 16-bit sums hold up to 257 rows of 8-bit values and halve the memory traffic of 32-bit ones.
    auto const most_rows
        = std::max_element(rows.begin(), rows.end(), [](Span a, Span b) { return a.count() < b.count(); })->count();
    if (most_rows <= 257)
        scale_rows_with<std::uint16_t>(source, target, first, last, rows);
    else
        scale_rows_with<std::uint32_t>(source, target, first, last, rows);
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
