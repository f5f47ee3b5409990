#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    EmptyOrBadName, // empty, NUL, "." or empty components
    AbsoluteName, // starts with "/"
    DotDot, // a ".." component
    OutsideTopFolder, // not under the package's one top-level folder
    LinkEscapes, // a link that points outside the top-level folder
    SpecialFile, // device, FIFO, socket
    SetIdBits, // set-user-id or set-group-id
    NegativeSize,
};

// `top_folder` is the package's top-level folder name as learnt from the first entry ("" for the
// first entry itself, which then names it through top_folder_of).
EntryVerdict check_archive_entry(ArchiveEntryInfo const&, std::string_view top_folder);

// The first component of an accepted path.
std::string_view top_folder_of(std::string_view path);

std::string_view describe(EntryVerdict);

// A link of a package, as stored.
struct PackageLink {
    std::string path;
    std::string target; // a symbolic link's target; a hard link's archive path
    EntryType type = EntryType::Symlink; // Symlink or Hardlink
};

// The check of a package's links together, each already accepted alone. A symbolic link whose
// own path or whose target, read from the link's folder, goes through another symbolic link of
// the package is refused, since reading by name says nothing of where the rest of the path leads
// once a link is passed (a chain of links that each stay inside can lead out). A symbolic link
// as the last component of a target is fine: that link is checked itself. A hard link whose
// target is or goes through a symbolic link is refused: it would be that link again, read from
// another folder. Answers the path of the first refused link, or none. Pure.
std::optional<std::string> link_through_link(std::vector<PackageLink> const&);

}
