#include "config/window_icon.h"

#include <array>
#include <cstdlib>

namespace config {

namespace {

constexpr int icon_size = 32;
using Pixels = std::array<std::uint8_t, icon_size * icon_size * 4>;

// A rounded blue tile with a white house: the home this application brings onto the computer.
bool inside_tile(int x, int y)
{
    constexpr int radius = 7;
    int dx = x < radius ? radius - x : x > icon_size - 1 - radius ? x - (icon_size - 1 - radius) : 0;
    int dy = y < radius ? radius - y : y > icon_size - 1 - radius ? y - (icon_size - 1 - radius) : 0;
    return dx * dx + dy * dy <= radius * radius;
}

bool inside_house(int x, int y)
{
    bool roof = y >= 7 && y <= 15 && std::abs(x - 16) <= (y - 7) + 1 && std::abs(x - 16) <= 9;
    bool walls = y >= 15 && y <= 24 && x >= 10 && x <= 22;
    bool door = y >= 19 && y <= 24 && x >= 15 && x <= 17;
    return (roof || walls) && !door;
}

Pixels draw_icon()
{
    Pixels pixels {};
    for (int y = 0; y < icon_size; ++y) {
        for (int x = 0; x < icon_size; ++x) {
            auto* pixel = &pixels[static_cast<std::size_t>((y * icon_size + x) * 4)];
            if (!inside_tile(x, y))
                continue;
            bool white = inside_house(x, y);
            pixel[0] = white ? 0xFF : 0x2B;
            pixel[1] = white ? 0xFF : 0x6C;
            pixel[2] = white ? 0xFF : 0xE8;
            pixel[3] = 0xFF;
        }
    }
    return pixels;
}

}

std::vector<std::uint8_t> draw_window_icon(int size)
{
    // Each pixel averages a 4 x 4 grid of samples of the 32-pixel design.
    constexpr int samples = 4;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * size * 4, 0);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            int tile = 0, house = 0;
            for (int sy = 0; sy < samples; ++sy) {
                for (int sx = 0; sx < samples; ++sx) {
                    double const dx = (x + (sx + 0.5) / samples) * icon_size / size;
                    double const dy = (y + (sy + 0.5) / samples) * icon_size / size;
                    int const px = static_cast<int>(dx), py = static_cast<int>(dy);
                    if (!inside_tile(px, py))
                        continue;
                    ++tile;
                    house += inside_house(px, py) ? 1 : 0;
                }
            }
            if (tile == 0)
                continue;
            auto* pixel = &pixels[static_cast<std::size_t>((y * size + x) * 4)];
            // The colour of the covered part: white over blue in the share the house covers.
            auto mix
                = [&](int blue) { return static_cast<std::uint8_t>((0xFF * house + blue * (tile - house)) / tile); };
            pixel[0] = mix(0x2B);
            pixel[1] = mix(0x6C);
            pixel[2] = mix(0xE8);
            pixel[3] = static_cast<std::uint8_t>(0xFF * tile / (samples * samples));
        }
    }
    return pixels;
}

WindowIcon default_window_icon()
{
    static Pixels const pixels = draw_icon();
    return WindowIcon { .rgba = pixels, .width = icon_size, .height = icon_size };
}

}
