/*
 * Unpacks an in-memory gzip tar into a staging folder, one entry at a time, and refuses the whole
 * package at the first bad entry. Each header is summarised as an ArchiveEntryInfo and judged by
 * check_archive_entry against the top folder taken from the first accepted entry. Entry count and
 * announced file sizes are checked against the limits, and the written path is rebuilt under the
 * staging folder. Once every entry is written, the collected links are checked together, the top
 * entry must be a real folder, and the tree is synced.
 */
#include "stable_update/package_extract.h"

#include "stable_update/archive_entry_check.h"
#include "stable_update/texts.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace stable_update {

namespace {

// Deleters that let unique_ptr free the reader and writer on every early return.
struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

Error refused(std::string detail)
{
    return Error::make(ErrorCode::Refused, std::string(texts::package_invalid), std::move(detail));
}

EntryType type_of(archive_entry* entry)
{
    // Checked before the file type, so a hard link entry is never taken for a plain file.
    if (archive_entry_hardlink(entry))
        return EntryType::Hardlink;
    switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
        return EntryType::File;
    case AE_IFDIR:
        return EntryType::Directory;
    case AE_IFLNK:
        return EntryType::Symlink;
    default:
        return EntryType::Other;
    }
}

Result<void> sync_path(std::filesystem::path const& path, bool directory)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (directory ? O_DIRECTORY : 0));
    if (fd < 0)
        return Error::make(ErrorCode::Io, std::string(texts::package_invalid), "open for sync: " + path.string());
    int synced = ::fsync(fd);
    ::close(fd);
    if (synced != 0)
        return Error::make(ErrorCode::Io, std::string(texts::package_invalid), "fsync: " + path.string());
    return {};
}

// Uses symlink_status and O_NOFOLLOW, so symbolic links are never followed; only regular files and
// folders are synced. The root and then its parent are synced last, making the top folder's own
// entry durable too.
Result<void> sync_tree(std::filesystem::path const& root)
{
    std::error_code error;
    // A walk or stat error stops the loop and is reported after it, so no partial walk passes as
    // success.
    for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        auto status = it->symlink_status(error);
        if (error)
            break;
        if (std::filesystem::is_regular_file(status) || std::filesystem::is_directory(status))
            TRY(sync_path(it->path(), std::filesystem::is_directory(status)));
    }
    if (error)
        return Error::make(ErrorCode::Io, std::string(texts::package_invalid), "walk: " + error.message());
    TRY(sync_path(root, true));
    return sync_path(root.parent_path(), true);
}

}

Result<std::filesystem::path> extract_package(
    std::string_view package, std::filesystem::path const& staging, ExtractLimits const& limits)
{
    std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
    std::unique_ptr<archive, WriteDeleter> writer(archive_write_disk_new());
    if (!reader || !writer)
        return refused("libarchive allocation");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // Paths are rebuilt below as staging + checked name; libarchive still refuses ".." and
    // writing through a symbolic link, as a second line.
    archive_write_disk_set_options(writer.get(),
        ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS
            | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK)
        return refused(std::string("open: ") + archive_error_string(reader.get()));

    std::string top_folder;
    std::vector<PackageLink> links;
    std::uint64_t entries = 0;
    std::uint64_t total = 0;
    archive_entry* entry = nullptr;
    while (true) {
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK)
            return refused(std::string("header: ")
                + (archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "?"));
        // Counted before the entry is checked, so with the default limit of 100000 the 100001st
        // header refuses the package.
        if (++entries > limits.entries)
            return refused("too many entries");

        char const* name = archive_entry_pathname(entry);
        char const* link = archive_entry_hardlink(entry) ? archive_entry_hardlink(entry) : archive_entry_symlink(entry);
        ArchiveEntryInfo info {
            .path = name ? name : "",
            .type = type_of(entry),
            .mode = static_cast<std::uint32_t>(archive_entry_perm(entry)) | (archive_entry_mode(entry) & 07000),
            .size = archive_entry_size(entry),
            .link_target = link ? link : "",
        };
        // top_folder is still empty for the first entry; from then on every entry is judged
        // against the folder the first one named.
        auto verdict = check_archive_entry(info, top_folder);
        if (verdict != EntryVerdict::Accept)
            return refused(std::string(describe(verdict)) + ": " + std::string(info.path));
        if (top_folder.empty())
            top_folder = std::string(top_folder_of(info.path));
        // Links are only gathered here; whether one runs through another is decided after the last
        // entry, because a link may come before its target.
        if (info.type == EntryType::Symlink || info.type == EntryType::Hardlink)
            links.push_back({ std::string(info.path), std::string(info.link_target), info.type });
        if (info.type == EntryType::File) {
            // Uses the announced size; the data loop below refuses any entry longer than that, so
            // the sum stays a true bound. With the default 2 GiB, two files of 1.5 GiB are refused
            // at the second header, before its data is written.
            total += static_cast<std::uint64_t>(info.size);
            if (total > limits.total_bytes)
                return refused("package unpacks too large");
        }

        // The name that reaches the disk is the staging path plus the checked name. A hard link
        // target is rebuilt the same way, while a symbolic link's target is written as stored.
        archive_entry_set_pathname(entry, (staging / std::string(info.path)).c_str());
        if (info.type == EntryType::Hardlink)
            archive_entry_set_hardlink(entry, (staging / std::string(info.link_target)).c_str());
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
            return refused(std::string("write header: ") + archive_error_string(writer.get()));
        if (info.type == EntryType::File && info.size > 0) {
            void const* block = nullptr;
            std::size_t length = 0;
            la_int64_t offset = 0;
            std::uint64_t written = 0;
            // Each block is written at the offset it was read from; reading ends with ARCHIVE_EOF
            // for this entry, and any other status is a failure.
            while ((status = archive_read_data_block(reader.get(), &block, &length, &offset)) == ARCHIVE_OK) {
                written += length;
                if (written > static_cast<std::uint64_t>(info.size))
                    return refused("entry longer than announced");
                if (archive_write_data_block(writer.get(), block, length, offset) != ARCHIVE_OK)
                    return refused(std::string("write data: ") + archive_error_string(writer.get()));
            }
            if (status != ARCHIVE_EOF)
                return refused(std::string("read data: ")
                    + (archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "?"));
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
            return refused(std::string("finish entry: ") + archive_error_string(writer.get()));
    }
    // Finishes the writer before the package-wide checks, so the tree they inspect is complete.
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        return refused(std::string("close: ") + archive_error_string(writer.get()));
    // Still empty only when the archive held no entries.
    if (top_folder.empty())
        return refused("empty package");
    if (auto through = link_through_link(links))
        return refused("link through another link: " + *through);
    auto root = staging / top_folder;
    std::error_code error;
    // symlink_status, so a symbolic link named like the top folder does not count as a folder.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(root, error)))
        return refused("top-level entry is not a folder");
    TRY(sync_tree(root));
    return root;
}

}
