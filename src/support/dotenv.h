#pragma once

#include "support/result.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

using DotenvEntries = std::vector<std::pair<std::string, std::string>>;
// The value of an environment variable, if set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string const& name)>;

std::optional<std::string> process_environment(std::string const& name);

// Reads `.env` text the common way:
// - `NAME=value` lines, blanks allowed around "=", an optional "export " before the name; a name
//   is a letter or "_" followed by letters, digits, "_" or ".". Blank lines and lines starting
//   with "#" are ignored.
// - Unquoted values end at the line's end or at a "#" that follows a blank, and are trimmed;
//   backslashes in them are plain characters.
// - 'single-quoted' values are taken literally.
// - "double-quoted" values undo \n \t \r \" \\ \' \$ (any other backslash stays as written).
// - Quoted values may span lines; after the closing quote only blanks and a comment may follow.
// - $NAME and ${NAME} in unquoted and double-quoted values become the variable from `lookup`,
//   else the value of an earlier entry, else nothing; "\$" and a "$" not followed by a name
//   stay a dollar sign.
// - A line that cannot be read (no "=", a bad name, an unclosed quote, text after a closing
//   quote) is skipped, and reading goes on with the next line.
// Every name appears once, where it first appeared, with the value of its last line.
DotenvEntries parse_dotenv(std::string_view text, EnvironmentLookup const& lookup = process_environment);

// Reads a whole file with parse_dotenv; fails only when the file cannot be read or is larger
// than `dotenv_file_limit`.
inline constexpr std::size_t dotenv_file_limit = 1024 * 1024;
Result<DotenvEntries> read_dotenv_file(
    std::filesystem::path const& path, EnvironmentLookup const& lookup = process_environment);

}
