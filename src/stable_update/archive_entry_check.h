#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Whether one entry of an update package may be written into the new install root. Pure: it
// sees only the entry's metadata, never the disk.
namespace stable_update {

enum class EntryType {
    File,
    Directory,
    Symlink,
    Hardlink,
    Other, // devices, FIFOs, sockets
};

struct ArchiveEntryInfo {
    std::string_view path; // as stored; a directory may end in "/"
    EntryType type = EntryType::File;
    std::uint32_t mode = 0644; // permission and set-id bits
    std::int64_t size = 0;
    std::string_view link_target {}; // Symlink: as stored; Hardlink: an archive path
};

enum class EntryVerdict {
    Accept,
    EmptyOrBadName,   // empty, NUL, "." or empty components
    AbsoluteName,     // starts with "/"
    DotDot,           // a ".." component
    OutsideTopFolder, // not under the package's one top-level folder
    LinkEscapes,      // a link that points outside the top-level folder
    SpecialFile,      // device, FIFO, socket
    SetIdBits,        // set-user-id or set-group-id
    NegativeSize,
};

// `top_folder` is the package's top-level folder name as learnt from the first entry ("" for the
// first entry itself, which then names it through top_folder_of).
EntryVerdict check_archive_entry(ArchiveEntryInfo const&, std::string_view top_folder);

// The first component of an accepted path.
std::string_view top_folder_of(std::string_view path);

std::string_view describe(EntryVerdict);

}
