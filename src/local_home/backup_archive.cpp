/*
 * Builds a gzip-compressed GNU tar of chosen members of a folder with libarchive, reading them
 * from disk and writing them to a descriptor. write_tar_gz sets up the writer, the disk reader and
 * the hard-link resolver, then calls add_member for each member in order. add_member walks one
 * member's tree, renames each entry relative to the base and hands regular files' data to
 * copy_data, which writes sparse holes out as zeros. The three libarchive objects are held by
 * unique_ptrs whose deleters free them on every return path, and the one disk reader is opened and
 * closed once per member.
 */
#include "local_home/backup_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <memory>

namespace local_home {

namespace {

namespace fs = std::filesystem;

// Deleters for the libarchive handles, so each Writer, Reader, Entry and Resolver is freed however
// the function holding it returns.
struct WriterFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct ReaderFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};
struct ResolverFree {
    void operator()(archive_entry_linkresolver* r) const { archive_entry_linkresolver_free(r); }
};
using Writer = std::unique_ptr<archive, WriterFree>;
using Reader = std::unique_ptr<archive, ReaderFree>;
using Entry = std::unique_ptr<archive_entry, EntryFree>;
using Resolver = std::unique_ptr<archive_entry_linkresolver, ResolverFree>;

// An Io error with no user text, whose detail is `what` followed by the library's last message for
// `a`, or a fixed phrase when it has none.
Error archive_failure(archive* a, std::string const& what)
{
    char const* text = archive_error_string(a);
    return Error::make(ErrorCode::Io, "", what + ": " + (text ? text : "unknown libarchive error"));
}

// The entry's data, holes of a sparse file written out as zeros, as tar does by default.
Result<void> copy_data(archive* disk, archive* out)
{
    // Holes are written from this zeroed buffer in pieces of at most its 16384 bytes.
    std::array<char, 16384> zeros {};
    la_int64_t written = 0;
    for (;;) {
        void const* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int r = archive_read_data_block(disk, &block, &size, &offset);
        if (r == ARCHIVE_EOF)
            return {};
        // Warnings are let through; only results worse than ARCHIVE_WARN stop the copy.
        if (r < ARCHIVE_WARN)
            return archive_failure(disk, "read file data");
        // `written` trails the block's offset by the size of the hole before it: a block at offset
        // 40000 with nothing written yet gets 16384, 16384 and 7232 zero bytes first.
        while (written < offset) {
            auto piece = static_cast<size_t>(std::min<la_int64_t>(offset - written, zeros.size()));
            if (archive_write_data(out, zeros.data(), piece) < 0)
                return archive_failure(out, "write data");
            written += static_cast<la_int64_t>(piece);
        }
        if (size > 0 && archive_write_data(out, block, size) < 0)
            return archive_failure(out, "write data");
        written += static_cast<la_int64_t>(size);
    }
}

Result<void> add_member(
    archive* disk, archive* out, archive_entry_linkresolver* links, fs::path const& base, std::string const& member)
{
    auto const root = base / member;
    if (archive_read_disk_open(disk, root.c_str()) != ARCHIVE_OK)
        return archive_failure(disk, "open " + root.string());
    // With base /data and member home, the prefix is /data/ and the entry /data/home/notes becomes
    // home/notes; a base already ending in a slash gets no second one.
    auto const prefix = base.native() + (base.native().ends_with('/') ? "" : "/");
    for (;;) {
        Entry entry(archive_entry_new());
        int r = archive_read_next_header2(disk, entry.get());
        if (r == ARCHIVE_EOF)
            break;
        if (r < ARCHIVE_WARN)
            return archive_failure(disk, "read " + root.string());
        // Asking to descend on each entry makes the reader walk into folders, so a member folder
        // brings everything under it.
        if (archive_read_disk_descend(disk) < ARCHIVE_WARN)
            return archive_failure(disk, "descend into " + root.string());
        std::string name = archive_entry_pathname(entry.get());
        if (!name.starts_with(prefix))
            return Error::make(ErrorCode::Io, "", "entry outside the archive's base: " + name);
        archive_entry_copy_pathname(entry.get(), name.substr(prefix.size()).c_str());
        if (archive_entry_filetype(entry.get()) == AE_IFSOCK)
            continue;

        archive_entry* linked = entry.get();
        archive_entry* spare = nullptr;
        // The resolver sees every entry across all members, so a file with several hard links is
        // stored once with its data and its later names become links to it.
        archive_entry_linkify(links, &linked, &spare);
        if (archive_write_header(out, linked) < ARCHIVE_WARN)
            return archive_failure(out, "write header of " + name);
        // Only regular files whose size after linkify is above zero get their data copied.
        if (archive_entry_filetype(linked) == AE_IFREG && archive_entry_size(linked) > 0)
            TRY(copy_data(disk, out));
    }
    // Closing lets the same disk reader be opened again for the next member.
    if (archive_read_close(disk) != ARCHIVE_OK)
        return archive_failure(disk, "close " + root.string());
    return {};
}

}

Result<void> write_tar_gz(int fd, fs::path const& base, std::vector<std::string> const& members)
{
    Writer out(archive_write_new());
    Reader disk(archive_read_disk_new());
    Resolver links(archive_entry_linkresolver_new());
    if (!out || !disk || !links)
        return Error::make(ErrorCode::Io, "", "libarchive could not allocate");
    // The gzip filter and the GNU tar format must be chosen before the writer is opened on the
    // descriptor.
    if (archive_write_add_filter_gzip(out.get()) != ARCHIVE_OK
        || archive_write_set_format_gnutar(out.get()) != ARCHIVE_OK)
        return archive_failure(out.get(), "set up gzip tar");
    if (archive_write_open_fd(out.get(), fd) != ARCHIVE_OK)
        return archive_failure(out.get(), "open archive output");
    // The link strategy follows the writer's format, which is known only once the format was set.
    archive_entry_linkresolver_set_strategy(links.get(), archive_format(out.get()));
    // Symbolic links are read as links, never followed; user and group names are looked up;
    // extended attributes, ACLs and file flags are left out.
    archive_read_disk_set_symlink_physical(disk.get());
    archive_read_disk_set_standard_lookup(disk.get());
    archive_read_disk_set_behavior(
        disk.get(), ARCHIVE_READDISK_NO_XATTR | ARCHIVE_READDISK_NO_ACL | ARCHIVE_READDISK_NO_FFLAGS);
    for (auto const& member : members)
        TRY(add_member(disk.get(), out.get(), links.get(), base, member));
    // Closing writes the end of the tar and the gzip trailer, without which the archive is not
    // complete.
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        return archive_failure(out.get(), "finish archive");
    return {};
}

}
