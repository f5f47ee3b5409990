/*
 * Cuts a proposed file name down to a base name of at most 255 bytes, working byte by byte.
 */
#include "platform/download_name.h"

namespace platform {

std::string sanitize_download_name(std::string_view proposed)
{
    auto slash = proposed.find_last_of("/\\");
    if (slash != std::string_view::npos)
        proposed.remove_prefix(slash + 1);
    std::string name;
    for (unsigned char c : proposed) {
        if (c < 0x20 || c == 0x7f)
            continue;
        name.push_back(static_cast<char>(c));
    }
    // When only dots and blanks are left, as in "..", the name becomes "download".
    auto first = name.find_first_not_of(" .");
    if (first == std::string::npos)
        return "download";
    name.erase(0, first);
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    if (name.size() > 255) {
        name.resize(255);
        // Do not leave half a UTF-8 sequence at the end.
        while (!name.empty() && (static_cast<unsigned char>(name.back()) & 0xC0) == 0x80)
            name.pop_back();
        // A lead byte left without its continuation bytes goes too, so the cut can drop one whole
        // multibyte character.
        if (!name.empty() && static_cast<unsigned char>(name.back()) >= 0xC0)
            name.pop_back();
    }
    return name.empty() ? "download" : name;
}

}
