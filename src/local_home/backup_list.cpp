/*
 * Lists the backups folder's archives by name and modification time: backup_files walks the
 * folder, backup_entry keeps the names that match and whose lstat succeeds, and the result is
 * ordered newest first.
 */
#include "local_home/backup_list.h"

#include "support/utf8.h"

#include <sys/stat.h>

#include <algorithm>

namespace local_home {

namespace fs = std::filesystem;

std::string display_text(fs::path const& path)
{
    return support::utf8::replace_malformed(path.native());
}

bool is_backup_file_name(std::string_view name)
{
    // Malformed bytes are replaced before matching, so a name with bad bytes between the prefix
    // and the suffix still matches.
    auto text = support::utf8::replace_malformed(name);
    return text.starts_with("parvel-") && text.ends_with(".tar.gz");
}

std::optional<BackupFile> backup_entry(fs::path const& path)
{
    if (!is_backup_file_name(path.filename().native()))
        return std::nullopt;
    struct stat info { };
    if (::lstat(path.c_str(), &info) != 0 || info.st_mtim.tv_sec < 0)
        return std::nullopt;
    // Seconds and nanoseconds become milliseconds: 12 s and 345678901 ns give 12345.
    auto const ms = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000
        + static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1000000;
    return BackupFile { .at = ms, .path = path };
}

std::vector<BackupFile> backup_files(fs::path const& data_dir)
{
    std::vector<BackupFile> files;
    std::error_code error;
    fs::directory_iterator it(data_dir / "backups", error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        if (auto file = backup_entry(it->path()))
            files.push_back(std::move(*file));
    }
    std::stable_sort(files.begin(), files.end(), [](auto const& a, auto const& b) { return a.at > b.at; });
    return files;
}

}
