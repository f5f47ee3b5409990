/*
 * Lists the backup archives of the data folder for the pages. Directory entries are filtered by
 * name, stamped with their own modification time in milliseconds, sorted newest first and turned
 * into JSON. Paths are shown as text with malformed UTF-8 replaced.
 */
#include "shell/backup_list.h"

#include "support/utf8.h"

#include <sys/stat.h>

#include <algorithm>

namespace shell {

namespace {

namespace fs = std::filesystem;

std::string lossy(std::string_view bytes)
{
    if (support::utf8::is_valid(bytes))
        return std::string(bytes);
    std::string text;
    // decode_next advances offset past each sequence it reads, so every byte is consumed and the
    // loop ends.
    for (std::size_t offset = 0; offset < bytes.size();)
        support::utf8::append(text, support::utf8::decode_next(bytes, offset));
    return text;
}

}

std::string display_text(fs::path const& path)
{
    return lossy(path.native());
}

bool is_backup_file_name(std::string_view name)
{
    auto text = lossy(name);
    // The name is judged after replacement, so malformed bytes between the prefix and suffix do
    // not stop a match.
    return text.starts_with("parvel-") && text.ends_with(".tar.gz");
}

std::optional<BackupEntry> backup_entry(fs::path const& path)
{
    if (!is_backup_file_name(path.filename().native()))
        return std::nullopt;
    struct stat info { };
    // Negative seconds are rejected so the unsigned conversion below cannot wrap.
    if (::lstat(path.c_str(), &info) != 0 || info.st_mtim.tv_sec < 0)
        return std::nullopt;
    // For example, 1700 s and 250000000 ns give 1700250 ms; any part below a millisecond is
    // dropped.
    auto const ms = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000
        + static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1000000;
    return BackupEntry { .at = ms, .path = display_text(path), .file = path };
}

std::vector<BackupEntry> list_backups(fs::path const& data_dir)
{
    std::vector<BackupEntry> entries;
    std::error_code error;
    fs::directory_iterator it(data_dir / "backups", error);
    // An error on opening or on advancing ends the walk, and the entries found so far are kept.
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        if (auto entry = backup_entry(it->path()))
            entries.push_back(std::move(*entry));
    }
    std::stable_sort(entries.begin(), entries.end(), [](auto const& a, auto const& b) { return a.at > b.at; });
    return entries;
}

nlohmann::json backup_list_json(std::vector<BackupEntry> const& entries)
{
    auto list = nlohmann::json::array();
    for (auto const& entry : entries)
        list.push_back({ { "at", entry.at }, { "path", entry.path } });
    return list;
}

}
