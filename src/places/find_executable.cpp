/*
 * Searches an ordered list of folders for a named tool. search_folders builds the list from the
 * PATH entries, then fixed system folders, then folders under the optional home. find_executable
 * returns the first candidate whose path stats as a regular file.
 */
#include "places/find_executable.h"

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace places {

namespace {

std::vector<std::filesystem::path> search_folders(std::optional<std::filesystem::path> const& home)
{
    std::vector<std::filesystem::path> folders;
    if (char const* path = std::getenv("PATH")) {
        std::string_view entries(path);
        while (true) {
            // The last PATH entry has no colon, so find returns npos and substr takes the rest.
            // Example: "/a::/b" yields "/a" and "/b"; the empty middle entry is skipped.
            auto colon = entries.find(':');
            auto entry = entries.substr(0, colon);
            if (!entry.empty())
                folders.emplace_back(entry);
            if (colon == std::string_view::npos)
                break;
            entries.remove_prefix(colon + 1);
        }
    }
    for (char const* fixed : { "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin" })
        folders.emplace_back(fixed);
    if (home) {
        for (char const* below : { ".local/bin", ".claude/local", ".opencode/bin", ".npm-global/bin" })
            folders.push_back(*home / below);
    }
    return folders;
}

}

std::optional<std::filesystem::path> find_executable(
    std::string_view tool, std::optional<std::filesystem::path> const& home)
{
    for (auto const& folder : search_folders(home)) {
        auto candidate = folder / tool;
        struct stat info { };
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            return candidate;
    }
    return std::nullopt;
}

}
