#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace local_home {

// One archive of a backups folder.
struct BackupFile {
    std::uint64_t at = 0; // modification time, milliseconds since the Unix epoch
    std::filesystem::path path;
};

// "parvel-" … ".tar.gz"; the name read as text with malformed bytes replaced.
bool is_backup_file_name(std::string_view name);

// The archive at `path` when its name is a backup's and its own modification time (a symbolic
// link is not followed) can be read and is not before the epoch; none otherwise.
std::optional<BackupFile> backup_entry(std::filesystem::path const& path);

// The archives of `<data_dir>/backups`, newest first; equal times keep the folder's order. A
// missing or unreadable folder gives none. Blocks on the disk.
std::vector<BackupFile> backup_files(std::filesystem::path const& data_dir);

// A path as text for pages: malformed UTF-8 bytes become U+FFFD.
std::string display_text(std::filesystem::path const&);

}
