/*
 * Splits text into lines and keeps each NAME=value pair whose name starts with a letter or
 * underscore and goes on with letters, digits or underscores. The value is everything after the
 * first equals sign, kept as written, so "A=b=c" gives A and "b=c".
 */
#include "backend/env_file.h"

#include <cctype>

namespace backend {

// FIXME: plain NAME=value lines only, until the shared dotenv reader lands in support.
std::vector<std::pair<std::string, std::string>> read_env_entries(std::string_view text)
{
    std::vector<std::pair<std::string, std::string>> entries;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        // A last line without a line feed takes the rest of the text, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        auto equals = line.find('=');
        // Skips lines without an equals sign, lines with an empty name such as "=x", and lines
        // starting with #.
        if (equals == std::string_view::npos || equals == 0 || line.front() == '#')
            continue;
        auto name = line.substr(0, equals);
        bool valid = std::isalpha(static_cast<unsigned char>(name.front())) || name.front() == '_';
        for (char c : name)
            valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
        if (valid)
            entries.emplace_back(std::string(name), std::string(line.substr(equals + 1)));
    }
    return entries;
}

}
