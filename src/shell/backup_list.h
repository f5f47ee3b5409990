#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// One archive of the backups folder as the pages list it.
struct BackupEntry {
    std::uint64_t at = 0; // modification time, milliseconds since the Unix epoch
    std::string path; // full path as display text
    std::filesystem::path file;
};

// "parvel-" … ".tar.gz"; the name read as text with malformed bytes replaced.
bool is_backup_file_name(std::string_view name);

// The entry for a file whose name is a backup's and whose own modification time (a symbolic
// link is not followed) can be read and is not before the epoch; none otherwise.
std::optional<BackupEntry> backup_entry(std::filesystem::path const& path);

// The archives of `<data_dir>/backups`, newest first; equal times keep the folder's order. A
// missing or unreadable folder gives an empty list. Blocks on the disk.
std::vector<BackupEntry> list_backups(std::filesystem::path const& data_dir);

// The list as the status object carries it: objects {at, path}.
nlohmann::json backup_list_json(std::vector<BackupEntry> const&);

// A path as text for pages: malformed UTF-8 bytes become U+FFFD.
std::string display_text(std::filesystem::path const&);

}
