/*
 * Checks the PNG encoder and scaler on generated images. encode_png is tested with different pixel
 * layouts, and scale_image against a box average computed here. The strip-wise encoder is checked
 * with an independent walk over chunks and zlib, and the combined scale-and-encode path against
 * scaling then encoding. The size ladder of encode_frame_png is tested separately. The generators
 * use fixed seeds, so every run sees the same pixels and the same PNG sizes.
 */
#include "capture/png_encoder.h"

#include "capture/output_size.h"
#include "capture/png_decode.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

using capture::RgbImage;
using capture::test_support::decode_png;

namespace {

// Random pixels compress badly, so the PNG's size follows its pixel count.
RgbImage noise(int width, int height)
{
    // Every byte across all three channels is then replaced by the low byte of a generator output.
    RgbImage image = RgbImage::filled(width, height, 0, 0, 0);
    std::mt19937 random(7);
    for (auto& byte : image.pixels)
        byte = static_cast<std::uint8_t>(random());
    return image;
}

// Something like a screen: flat areas, gradients, text-like speckles and a noisy corner.
std::vector<std::uint8_t> screen_like(int width, int height, int bytes_per_pixel)
{
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * bytes_per_pixel);
    // The same rule fills every byte of a pixel, including any padding byte. The byte index shifts
    // the gradient by 40 per byte.
    std::mt19937 random(11);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            auto* pixel = pixels.data() + (static_cast<std::size_t>(y) * width + x) * bytes_per_pixel;
            for (int c = 0; c < bytes_per_pixel; ++c) {
                // The top third is flat at 240. Below it is a horizontal gradient: at x 960 of
                // 1920, byte 0 is 960 * 255 / 1920 = 127 and byte 1 is 167.
                int value = y < height / 3 ? 240 : (x * 255 / width + c * 40) % 256;
                // Text-like speckles: in 9 of every 15 rows and 4 of every 7 columns, about one
                // byte in three becomes a dark value below 64.
                if (y % 15 < 9 && x % 7 < 4 && random() % 3 == 0)
                    value = static_cast<int>(random() % 64);
                // The bottom-right quarter is pure noise, the part that compresses worst.
                if (x > width * 3 / 4 && y > height * 3 / 4)
                    value = static_cast<int>(random() % 256);
                pixel[c] = static_cast<std::uint8_t>(value);
            }
        }
    return pixels;
}

// The filtered rows inside a PNG, after checking every chunk's CRC and that the image data is
// one zlib stream with the right checksum; none when anything is off.
std::optional<std::string> inflated_image_data(std::string const& png)
{
    // A PNG must start with the standard 8-byte signature. Shorter or different data is refused.
    if (png.size() < 8 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)
        return std::nullopt;
    std::string data;
    std::size_t at = 8;
    std::uint32_t width = 0, height = 0;
    // Reads a 4-byte big-endian number, as used for chunk lengths, CRCs and the IHDR width and
    // height.
    auto number = [&](std::size_t offset) {
        auto const* bytes = reinterpret_cast<unsigned char const*>(png.data() + offset);
        return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8)
            | bytes[3];
    };
    while (true) {
        // Each chunk is 4 length bytes, 4 type bytes, the data and a 4-byte CRC, which is 12 bytes
        // of overhead. A chunk reaching past the end is refused.
        if (at + 12 > png.size())
            return std::nullopt;
        std::uint32_t const length = number(at);
        if (at + 12 + length > png.size())
            return std::nullopt;
        auto const type = png.substr(at + 4, 4);
        // The CRC covers the type and the data but not the length.
        auto const crc = crc32(0, reinterpret_cast<Bytef const*>(png.data() + at + 4), length + 4);
        if (crc != number(at + 8 + length))
            return std::nullopt;
        if (type == "IHDR") {
            width = number(at + 8);
            height = number(at + 12);
        } else if (type == "IDAT") {
            // IDAT chunks are joined in order, since one zlib stream may be split across any
            // number of them.
            data += png.substr(at + 8, length);
        }
        at += 12 + length;
        // IEND ends the walk. The check after the loop then refuses any bytes that follow it.
        if (type == "IEND")
            break;
    }
    if (at != png.size())
        return std::nullopt;
    // Each row needs one filter byte plus three bytes per pixel. One spare byte lets a stream that
    // inflates to one byte too many still decode, so the size check reports it. uncompress fails
    // on a bad checksum, a broken or incomplete stream, or output larger than this buffer.
    std::string rows(static_cast<std::size_t>(height) * (1 + width * 3) + 1, '\0');
    uLongf size = rows.size();
    if (uncompress(
            reinterpret_cast<Bytef*>(rows.data()), &size, reinterpret_cast<Bytef const*>(data.data()), data.size())
        != Z_OK)
        return std::nullopt;
    // size now holds the number of bytes actually inflated.
    rows.resize(size);
    return rows;
}

}

TEST(CapturePng, EncodesEightBitRgbFromAnyPixelLayout)
{
    // Two pixels laid out as the X server delivers them: blue, green, red, padding.
    std::uint8_t const bgrx[] = { 30, 20, 10, 0, 60, 50, 40, 0 };
    // The view holds data, width, height, a stride of 8 bytes for the row, and a layout. The
    // layout gives bytes per pixel, then the red, green and blue offsets: here 2, 1 and 0, so the
    // first pixel decodes as 10, 20, 30.
    capture::ImageView const view { bgrx, 2, 1, 8, { 4, 2, 1, 0 } };
    auto const png = capture::encode_png(view);
    ASSERT_TRUE(png.has_value());
    auto const decoded = decode_png(*png);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(decoded->rgb_8bit);
    EXPECT_EQ(decoded->width, 2);
    EXPECT_EQ(decoded->height, 1);
    EXPECT_EQ(decoded->rgb, (std::vector<std::uint8_t> { 10, 20, 30, 40, 50, 60 }));
}

TEST(CapturePng, ScalingAveragesTheCoveredPixels)
{
    RgbImage source = RgbImage::filled(4, 2, 0, 0, 0);
    // Left half: red 0 and 100 in alternate rows; right half: 200 everywhere.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            source.pixels[(y * 4 + x) * 3] = x < 2 ? (y == 0 ? 0 : 100) : 200;
    // Halving 4 x 2 to 2 x 1 gives each target pixel a 2 x 2 box. The left box holds red 0, 0, 100
    // and 100, averaging 50, and the right box holds 200. pixels[3] is the red byte of the second
    // target pixel.
    auto const scaled = capture::scale_image(source.view(), 2, 1);
    ASSERT_EQ(scaled.pixels.size(), 6u);
    EXPECT_EQ(scaled.pixels[0], 50);
    EXPECT_EQ(scaled.pixels[3], 200);

    // At the same size each box is one pixel, so the image must come back unchanged.
    auto const same = capture::scale_image(source.view(), 4, 2);
    EXPECT_EQ(same.pixels, source.pixels);
}

TEST(CapturePng, ScalingMatchesAPlainBoxAverageInEveryLayout)
{
    struct Case {
        int width, height;
        capture::PixelLayout layout;
        int target_width, target_height;
    };
    // gbr has three bytes per pixel, with red at offset 2, green at 0 and blue at 1.
    capture::PixelLayout const bgrx { 4, 2, 1, 0 }, rgbx { 4, 0, 1, 2 }, rgb {}, gbr { 3, 2, 0, 1 };
    Case const cases[] = {
        { 1920, 1080, bgrx, 1280, 720 }, // the usual screen, in strips
        { 2560, 1440, rgbx, 1280, 720 }, { 1000, 800, bgrx, 1000, 800 }, // same size: only the layout changes
        { 7, 5, rgb, 3, 2 }, { 333, 1000, gbr, 100, 300 }, { 2, 2, rgb, 5, 3 }, // enlarging repeats pixels
        { 3, 600, bgrx, 1, 2 }, // 300 rows to a target row: more than 16-bit row sums hold
        { 100, 50, rgb, 1, 1 }, // a box of 5000 pixels: divided, not multiplied
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(
            testing::Message() << c.width << "x" << c.height << " to " << c.target_width << "x" << c.target_height);
        auto const pixels = screen_like(c.width, c.height, c.layout.bytes_per_pixel);
        capture::ImageView const view { pixels.data(), c.width, c.height,
            static_cast<std::size_t>(c.width) * c.layout.bytes_per_pixel, c.layout };
        auto const scaled = capture::scale_image(view, c.target_width, c.target_height);
        ASSERT_EQ(scaled.pixels.size(), static_cast<std::size_t>(c.target_width) * c.target_height * 3);

        // span gives the source range [begin, end) that a target index covers, and the range is
        // never empty. The products are computed in 64 bits. For 2 source pixels to 5 targets,
        // targets 0 to 2 read pixel 0, and targets 3 and 4 read pixel 1.
        auto span = [](int i, int source, int target) {
            int begin = std::min(static_cast<int>(std::int64_t(i) * source / target), source - 1);
            int end = std::clamp(static_cast<int>(std::int64_t(i + 1) * source / target), begin + 1, source);
            return std::pair(begin, end);
        };
        int wrong = 0;
        for (int ty = 0; ty < c.target_height; ++ty) {
            auto const [top, bottom] = span(ty, c.height, c.target_height);
            for (int tx = 0; tx < c.target_width; ++tx) {
                auto const [left, right] = span(tx, c.width, c.target_width);
                for (int channel = 0; channel < 3; ++channel) {
                    // Output channels 0, 1 and 2 are red, green and blue, read from the layout's
                    // offsets in the source.
                    int const offset = channel == 0 ? c.layout.red : channel == 1 ? c.layout.green : c.layout.blue;
                    std::uint64_t sum = 0;
                    for (int y = top; y < bottom; ++y)
                        for (int x = left; x < right; ++x)
                            sum += view.data[static_cast<std::size_t>(y) * view.stride
                                + static_cast<std::size_t>(x) * c.layout.bytes_per_pixel + offset];
                    // Adding half the count rounds half up: a 2-pixel box summing 3 gives (3 + 1)
                    // / 2 = 2.
                    std::uint64_t const count = std::uint64_t(bottom - top) * (right - left);
                    auto const expected = static_cast<int>((sum + count / 2) / count);
                    auto const got = scaled.pixels[(static_cast<std::size_t>(ty) * c.target_width + tx) * 3 + channel];
                    // Only the first five wrong bytes are reported, but every wrong byte is
                    // counted for the final check.
                    if (got != expected && ++wrong <= 5)
                        ADD_FAILURE() << "pixel " << tx << "," << ty << " channel " << channel << ": " << int(got)
                                      << ", not " << expected;
                }
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(CapturePng, AnImageEncodedInStripsIsOnePngWithItsExactPixels)
{
    struct Case {
        int width, height;
        bool noisy; // incompressible: the strips go out as stored blocks
    };
    // From one row (one strip) to a full frame (several strips per core).
    Case const cases[] = { { 1, 1, false }, { 5, 3, false }, { 333, 257, false }, { 1280, 720, false },
        { 1280, 900, false }, { 1280, 720, true } };
    for (auto const& [width, height, noisy] : cases) {
        SCOPED_TRACE(testing::Message() << width << "x" << height << (noisy ? " noise" : ""));
        // Screen-like cases use packed RGB straight from the generator. The noisy case uses noise
        // instead.
        RgbImage image = noisy ? noise(width, height) : RgbImage { width, height, screen_like(width, height, 3) };
        auto const png = capture::encode_png(image.view());
        ASSERT_TRUE(png.has_value());
        auto const rows = inflated_image_data(*png);
        ASSERT_TRUE(rows.has_value()) << "chunks, CRCs or the zlib stream are broken";
        // After inflating, each row is one filter byte plus width * 3 bytes. For example, 5 x 3
        // gives 3 * 16 = 48 bytes.
        EXPECT_EQ(rows->size(), static_cast<std::size_t>(height) * (1 + width * 3));
        auto const decoded = decode_png(*png);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_TRUE(decoded->rgb_8bit);
        EXPECT_EQ(decoded->width, width);
        EXPECT_EQ(decoded->height, height);
        // Encoding is lossless, so the decoded RGB must equal the source bytes exactly.
        EXPECT_TRUE(decoded->rgb == image.pixels) << "the pixels changed on the way";
    }
}

TEST(CapturePng, ScalingBesideEncodingGivesTheSameFrame)
{
    auto const pixels = screen_like(1920, 1080, 4);
    // The screen layout is 4 bytes per pixel, with red at offset 2, green at 1 and blue at 0.
    capture::ImageView const screen { pixels.data(), 1920, 1080, 1920 * 4, { 4, 2, 1, 0 } };
    auto const frame = capture::scale_image(screen, 1280, 720);
    auto const full = capture::encode_png(frame.view());
    ASSERT_TRUE(full.has_value());
    // At the default limit, and one that only the smaller sizes meet.
    for (std::size_t const limit : { capture::max_png_bytes, full->size() - 1 }) {
        SCOPED_TRACE(limit);
        auto const together = capture::scale_and_encode_frame_png(screen, { 1280, 720 }, limit);
        auto const apart = capture::encode_frame_png(frame.view(), limit);
        ASSERT_TRUE(together.has_value() && apart.has_value());
        auto const a = decode_png(*together), b = decode_png(*apart);
        ASSERT_TRUE(a.has_value() && b.has_value());
        EXPECT_EQ(a->width, b->width);
        EXPECT_EQ(a->height, b->height);
        EXPECT_TRUE(a->rgb == b->rgb);
    }
    // That smaller frame is 960 wide, three quarters of 1280.
    EXPECT_EQ(decode_png(*capture::scale_and_encode_frame_png(screen, { 1280, 720 }, full->size() - 1))->width, 960);
}

TEST(CapturePng, LadderShrinksUntilTheFrameFits)
{
    auto const image = noise(200, 100);
    auto const full = capture::encode_png(image.view());
    ASSERT_TRUE(full.has_value());
    // size_at gives the PNG size of the noise image scaled by a factor. The cases use it to set
    // limits just below each rung.
    auto size_at = [&](double factor) {
        auto const size = capture::scaled_size(200, 100, factor);
        return capture::encode_png(capture::scale_image(image.view(), size.width, size.height).view())->size();
    };

    struct Case {
        char const* name;
        std::size_t limit;
        int width, height; // 0: no frame
    };
    // With noise, size tracks pixel count. A limit one byte below a rung's size forces the next
    // rung: full size, then 0.75 (150 x 75), 0.5 (100 x 50) and 0.32 (64 x 32). Below that no
    // frame is produced.
    Case const cases[] = {
        { "fits at full size", full->size(), 200, 100 },
        { "one byte too large at full size", full->size() - 1, 150, 75 },
        { "fits only at half size", size_at(0.75) - 1, 100, 50 },
        { "fits only at 0.32", size_at(0.5) - 1, 64, 32 },
        { "too large even at 0.32", size_at(0.32) - 1, 0, 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const png = capture::encode_frame_png(image.view(), c.limit);
        if (c.width == 0) {
            EXPECT_FALSE(png.has_value());
            continue;
        }
        ASSERT_TRUE(png.has_value());
        // A produced frame must not exceed the limit it was given.
        EXPECT_LE(png->size(), c.limit);
        auto const decoded = decode_png(*png);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->width, c.width);
        EXPECT_EQ(decoded->height, c.height);
    }
}

TEST(CapturePng, LargestFrameOfScreenContentFitsTheDefaultLimit)
{
    // A frame at the largest size, mostly flat like a desktop: it must go out at full size.
    auto image = RgbImage::filled(1280, 900, 240, 240, 240);
    // Every 20th row from 100 to 780 gets a red ramp across x 100 to 1099, truncated to a byte, so
    // the frame is not entirely flat.
    for (int y = 100; y < 800; y += 20)
        for (int x = 100; x < 1100; ++x)
            image.pixels[(static_cast<std::size_t>(y) * 1280 + x) * 3] = static_cast<std::uint8_t>(x);
    // With the default limit the frame must come out at full size, not on a smaller rung.
    auto const png = capture::encode_frame_png(image.view());
    ASSERT_TRUE(png.has_value());
    auto const decoded = decode_png(*png);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, 1280);
    EXPECT_EQ(decoded->height, 900);
}
