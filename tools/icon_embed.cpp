// Writes the C++ source that carries the application's icon in the program:
//   icon_embed <output.cpp> <size>=<png> ...
// one PNG file per size, as the build drew them from the icon's vector picture. Every file is
// kept whole (windows and the About dialog take them), and the 32-pixel one also as 8-bit RGBA
// pixels, the default window icon. Run by the build.
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int default_icon_size = 32;

std::vector<unsigned char> read_bytes(char const* path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

// The pixels of a square PNG as 8-bit RGBA, rows top to bottom, and its side; false when it
// is not one.
bool decode_rgba(std::vector<unsigned char> const& bytes, std::vector<unsigned char>& rgba, int& side)
{
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        return false;
    image.format = PNG_FORMAT_RGBA;
    rgba.assign(PNG_IMAGE_SIZE(image), 0);
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr) || image.width != image.height)
        return false;
    side = static_cast<int>(image.width);
    return true;
}

void write_array(std::ostream& out, std::string const& name, std::vector<unsigned char> const& bytes)
{
    out << "constexpr std::uint8_t " << name << "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i)
        out << (i % 24 == 0 ? "\n    " : " ") << static_cast<unsigned>(bytes[i]) << ",";
    out << "\n};\n\n";
}

}

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <output.cpp> <size>=<png>...\n", argv[0]);
        return 2;
    }
    std::map<int, std::vector<unsigned char>> pictures;
    for (int i = 2; i < argc; ++i) {
        std::string const argument = argv[i];
        auto const equals = argument.find('=');
        int const size = equals == std::string::npos ? 0 : std::atoi(argument.substr(0, equals).c_str());
        auto bytes = equals == std::string::npos ? std::vector<unsigned char> {}
                                                 : read_bytes(argument.substr(equals + 1).c_str());
        std::vector<unsigned char> rgba;
        int side = 0;
        if (size <= 0 || bytes.empty() || !decode_rgba(bytes, rgba, side) || side != size) {
            std::fprintf(stderr, "not a %d-pixel square PNG: %s\n", size, argument.c_str());
            return 1;
        }
        pictures[size] = std::move(bytes);
    }
    std::vector<unsigned char> default_rgba;
    int side = 0;
    if (!pictures.contains(default_icon_size) || !decode_rgba(pictures[default_icon_size], default_rgba, side)) {
        std::fprintf(stderr, "no %d-pixel picture\n", default_icon_size);
        return 1;
    }

    std::ostringstream out;
    out << "// Written by tools/icon_embed.cpp from the icon the build drew; not kept in the sources.\n"
           "#include \"config/window_icon.h\"\n\n"
           "namespace config {\n\nnamespace {\n\n";
    for (auto const& [size, bytes] : pictures)
        write_array(out, "icon_png_" + std::to_string(size), bytes);
    write_array(out, "default_icon_rgba", default_rgba);
    out << "constexpr IconPicture icon_drawings[] = {\n";
    for (auto const& [size, bytes] : pictures)
        out << "    { " << size << ", icon_png_" << size << " },\n";
    out << "};\n\n}\n\n"
           "std::span<IconPicture const> icon_pictures()\n{\n    return icon_drawings;\n}\n\n"
           "WindowIcon default_window_icon()\n{\n    return WindowIcon { .rgba = default_icon_rgba, .width = "
        << default_icon_size << ", .height = " << default_icon_size << " };\n}\n\n}\n";
    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file << out.str();
    file.close();
    if (!file) {
        std::fprintf(stderr, "could not write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
