#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace places {

// The first regular file (symbolic links followed; the execute bit is not looked at) named
// `tool` in: the PATH entries in order, /opt/homebrew/bin, /usr/local/bin, /usr/bin, and,
// when `home` is given, its .local/bin, .claude/local, .opencode/bin and .npm-global/bin.
// Empty PATH entries are skipped rather than read as the working folder. Folders that do
// not exist match nothing. Never fails.
std::optional<std::filesystem::path> find_executable(
    std::string_view tool, std::optional<std::filesystem::path> const& home = std::nullopt);

}
