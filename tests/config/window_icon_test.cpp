#include "config/window_icon.h"

#include <png.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace config;

namespace {

struct Pixels {
    int side = 0;
    std::vector<std::uint8_t> rgba;
    int alpha(int x, int y) const { return rgba[static_cast<std::size_t>((y * side + x) * 4 + 3)]; }
};

Pixels decode(std::span<std::uint8_t const> png)
{
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    Pixels pixels;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        return pixels;
    image.format = PNG_FORMAT_RGBA;
    pixels.rgba.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, pixels.rgba.data(), 0, nullptr))
        pixels.side = static_cast<int>(image.width);
    return pixels;
}

std::vector<std::uint8_t> read_bytes(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

// Where the rounded corner's edge lies in each row of the top-left quarter, from the top down to
// the first row that is covered from its first pixel on: the uncovered share of the row up to
// its first fully covered pixel, in pixels.
std::vector<double> corner_edge(Pixels const& pixels)
{
    std::vector<double> edge;
    int const half = pixels.side / 2;
    for (int y = 0; y < half; ++y) {
        if (pixels.alpha(0, y) == 255)
            break;
        double uncovered = 0;
        for (int x = 0; x < half && pixels.alpha(x, y) < 255; ++x)
            uncovered += 1 - pixels.alpha(x, y) / 255.0;
        edge.push_back(uncovered);
    }
    return edge;
}

}

// Each size is a drawing of its own with smooth edges: along the rounded corner the edge moves
// from every row to the next, by a share of a pixel where it is steep. A small drawing scaled up
// would keep it in place for rows on end and then jump (hard steps); an edge without smoothing
// would move only by whole pixels.
TEST(WindowIcon, EverySizeIsDrawnWithSmoothEdges)
{
    ASSERT_FALSE(icon_pictures().empty());
    int previous = 0;
    for (auto const& picture : icon_pictures()) {
        SCOPED_TRACE(picture.size);
        EXPECT_GT(picture.size, previous) << "smallest first";
        previous = picture.size;
        auto const pixels = decode(picture.png);
        ASSERT_EQ(pixels.side, picture.size);
        auto const edge = corner_edge(pixels);
        ASSERT_GE(edge.size(), 3u) << "no rounded corner";
        int kept = 0, between = 0;
        for (std::size_t i = 1; i < edge.size(); ++i)
            kept += std::abs(edge[i] - edge[i - 1]) < 0.02 ? 1 : 0;
        for (double at : edge)
            between += std::abs(at - std::round(at)) > 0.02 ? 1 : 0;
        EXPECT_LE(kept * 10, static_cast<int>(edge.size())) << "the edge stands still for rows on end";
        EXPECT_GE(between * 2, static_cast<int>(edge.size())) << "the edge is not smoothed";
    }
}

// What the program carries is what the build installs for the desktop, beside the picture itself;
// the default window icon is the 32-pixel drawing.
TEST(WindowIcon, CarriedDrawingsAreTheInstalledOnes)
{
    std::filesystem::path const theme = PARVEL_ICON_THEME_DIR;
    for (auto const& picture : icon_pictures()) {
        SCOPED_TRACE(picture.size);
        auto const name = std::to_string(picture.size) + "x" + std::to_string(picture.size);
        auto const installed = read_bytes(theme / name / "apps" / "com.lumaq.parvel.png");
        EXPECT_TRUE(std::equal(installed.begin(), installed.end(), picture.png.begin(), picture.png.end()));
    }
    auto const picture = read_bytes(theme / "scalable" / "apps" / "com.lumaq.parvel.svg");
    EXPECT_EQ(std::string(picture.begin(), picture.end()).find("<svg"), 0u);

    auto const icon = default_window_icon();
    ASSERT_EQ(icon.width, 32u);
    ASSERT_EQ(icon.height, 32u);
    for (auto const& drawing : icon_pictures()) {
        if (drawing.size == 32) {
            auto const pixels = decode(drawing.png);
            EXPECT_TRUE(std::equal(icon.rgba.begin(), icon.rgba.end(), pixels.rgba.begin(), pixels.rgba.end()));
        }
    }
}
