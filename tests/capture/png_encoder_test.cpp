#include "capture/png_encoder.h"

#include "capture/output_size.h"
#include "capture/png_decode.h"

#include <gtest/gtest.h>

#include <random>

using capture::RgbImage;
using capture::test_support::decode_png;

namespace {

// Random pixels compress badly, so the PNG's size follows its pixel count.
RgbImage noise(int width, int height)
{
    RgbImage image = RgbImage::filled(width, height, 0, 0, 0);
    std::mt19937 random(7);
    for (auto& byte : image.pixels)
        byte = static_cast<std::uint8_t>(random());
    return image;
}

}

TEST(CapturePng, EncodesEightBitRgbFromAnyPixelLayout)
{
    // Two pixels laid out as the X server delivers them: blue, green, red, padding.
    std::uint8_t const bgrx[] = { 30, 20, 10, 0, 60, 50, 40, 0 };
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
    auto const scaled = capture::scale_image(source.view(), 2, 1);
    ASSERT_EQ(scaled.pixels.size(), 6u);
    EXPECT_EQ(scaled.pixels[0], 50);
    EXPECT_EQ(scaled.pixels[3], 200);

    auto const same = capture::scale_image(source.view(), 4, 2);
    EXPECT_EQ(same.pixels, source.pixels);
}

TEST(CapturePng, LadderShrinksUntilTheFrameFits)
{
    auto const image = noise(200, 100);
    auto const full = capture::encode_png(image.view());
    ASSERT_TRUE(full.has_value());
    auto size_at = [&](double factor) {
        auto const size = capture::scaled_size(200, 100, factor);
        return capture::encode_png(capture::scale_image(image.view(), size.width, size.height).view())->size();
    };

    struct Case {
        char const* name;
        std::size_t limit;
        int width, height; // 0: no frame
    };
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
    for (int y = 100; y < 800; y += 20)
        for (int x = 100; x < 1100; ++x)
            image.pixels[(static_cast<std::size_t>(y) * 1280 + x) * 3] = static_cast<std::uint8_t>(x);
    auto const png = capture::encode_frame_png(image.view());
    ASSERT_TRUE(png.has_value());
    auto const decoded = decode_png(*png);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, 1280);
    EXPECT_EQ(decoded->height, 900);
}
