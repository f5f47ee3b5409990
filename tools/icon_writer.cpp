// Writes the application's icon as PNG files for the desktop's icon theme:
//   icon_writer <folder> <name> <size>...  gives <folder>/<size>x<size>/apps/<name>.png for each size,
// with <name> the application identifier. Run by the build; the files are installed.
#include "config/window_icon.h"

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// libpng reports a failure by jumping back here; nothing of this frame is used after the jump.
bool write_rows(png_structp png, png_infop info, FILE* file, std::vector<std::uint8_t> const& pixels, int size)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_init_io(png, file);
    png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
        PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < size; ++y)
        png_write_row(png, pixels.data() + static_cast<std::size_t>(y) * size * 4);
    png_write_end(png, nullptr);
    return true;
}

bool write_png(std::filesystem::path const& path, int size)
{
    auto const pixels = config::draw_window_icon(size);
    FILE* file = std::fopen(path.c_str(), "wbe");
    if (!file)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool const written = png && info && write_rows(png, info, file, pixels, size);
    png_destroy_write_struct(&png, &info);
    return std::fclose(file) == 0 && written;
}
}

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <folder> <name> <size>...\n", argv[0]);
        return 2;
    }
    std::filesystem::path const folder = argv[1];
    std::string const name = argv[2];
    for (int i = 3; i < argc; ++i) {
        int const size = std::atoi(argv[i]);
        if (size < 16 || size > 1024) {
            std::fprintf(stderr, "not an icon size: %s\n", argv[i]);
            return 2;
        }
        auto const apps = folder / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
        std::error_code error;
        std::filesystem::create_directories(apps, error);
        if (error || !write_png(apps / (name + ".png"), size)) {
            std::fprintf(stderr, "could not write the %d-pixel icon under %s\n", size, apps.c_str());
            return 1;
        }
    }
    return 0;
}
