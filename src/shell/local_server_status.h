#pragma once

#include "shell/shell_services.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace shell {

// One archive of the backups folder.
struct BackupEntry {
    std::uint64_t at = 0; // modification time, milliseconds since the Unix epoch
    std::string path;     // full path as display text

    bool operator==(BackupEntry const&) const = default;
};

// The archives "parvel-*.tar.gz" of `<data_dir>/backups` (regular files whose modification
// time lies after the epoch), newest first; equal times keep the folder's order. A missing or
// unreadable folder gives none. Blocks on the disk.
std::vector<BackupEntry> list_backups(std::filesystem::path const& data_dir);

// A path as UTF-8 text for pages: bytes that are not UTF-8 become U+FFFD.
std::string display_path(std::filesystem::path const& path);

// The folder an erase would move the home into now: "erased-<seconds>" in the data folder, or,
// when that already exists, the first free "erased-<seconds>-<n>" from n = 2.
std::filesystem::path next_erased_folder(std::filesystem::path const& data_dir, std::uint64_t now_ms);

// The local server status object, keys in byte order; `{}` when the folders cannot be resolved.
// Reads the records fresh and, only while a public address is recorded, asks the tailnet
// state. Blocks on the disk (and on the Tailscale tool then); any thread.
nlohmann::json build_local_server_status(ShellServices&);

}
