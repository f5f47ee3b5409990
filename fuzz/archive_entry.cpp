// The check of an update package's entries before they are written: each entry alone, then the
// package's links together. The input is a short package: for each entry its type, mode, size,
// path and link target (the first entry also gives the top folder the check is told of).
// Properties of an accepted package: every entry has a relative path without "." or ".."
// components inside the top folder, no set-id bits and is no special file; and every link,
// resolved as the file system would resolve it in the extracted tree (following the package's
// own symbolic links on the way, in its folders too), stays inside the top folder.
#include "stable_update/archive_entry_check.h"
#include "support/result.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

using stable_update::EntryType;

constexpr std::size_t entries_limit = 8;
constexpr int hops_limit = 40; // the kernel's: more ends in ELOOP, not outside

std::vector<std::string> components(std::string_view path)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        auto end = slash == std::string_view::npos ? path.size() : slash;
        parts.emplace_back(path.substr(start, end - start));
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

std::string joined(std::vector<std::string> const& parts)
{
    std::string out;
    for (auto const& part : parts)
        out += (out.empty() ? "" : "/") + part;
    return out;
}

void check_accepted(stable_update::ArchiveEntryInfo const& entry, std::string_view top_folder)
{
    VERIFY(!entry.path.empty() && entry.path.front() != '/' && entry.path.find('\0') == std::string_view::npos);
    auto path = entry.path;
    if (path.ends_with('/'))
        path.remove_suffix(1);
    auto parts = components(path);
    for (auto const& part : parts)
        VERIFY(!part.empty() && part != "." && part != "..");
    auto top = stable_update::top_folder_of(entry.path);
    VERIFY(top == parts.front());
    VERIFY(top_folder.empty() || top == top_folder);
    VERIFY((entry.mode & 06000) == 0);
    VERIFY(entry.size >= 0);
    VERIFY(entry.type != EntryType::Other);
    if (entry.type == EntryType::File || entry.type == EntryType::Symlink || entry.type == EntryType::Hardlink)
        VERIFY(parts.size() >= 2);
    if (entry.type == EntryType::Hardlink) {
        auto target = components(entry.link_target);
        VERIFY(target.size() >= 2 && target.front() == top);
        for (auto const& part : target)
            VERIFY(part != "..");
    }
    if (entry.type == EntryType::Symlink)
        VERIFY(!entry.link_target.empty() && entry.link_target.front() != '/');
}

// Walks `path` from `where` as the file system would, replacing each component that is one of
// the package's symbolic links by that link's target; false as soon as the walk leaves the top
// folder (where.front()).
bool walk_inside(
    std::vector<std::string>& where, std::string_view path, std::map<std::string, std::string> const& links, int& hops)
{
    for (auto const& part : components(path)) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (where.size() <= 1)
                return false;
            where.pop_back();
            continue;
        }
        where.push_back(part);
        auto link = links.find(joined(where));
        if (link == links.end())
            continue;
        if (++hops > hops_limit)
            return true;
        where.pop_back();
        if (link->second.starts_with('/') || !walk_inside(where, link->second, links, hops))
            return false;
    }
    return true;
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    std::string top_folder;
    std::vector<std::string> paths;
    std::vector<std::string> targets;
    std::vector<EntryType> types;
    std::vector<stable_update::PackageLink> links;
    while (paths.size() < entries_limit && (paths.empty() || input.remaining_bytes() > 0)) {
        auto type = input.PickValueInArray(
            { EntryType::File, EntryType::Directory, EntryType::Symlink, EntryType::Hardlink, EntryType::Other });
        auto mode = input.ConsumeIntegral<std::uint32_t>() & 07777;
        auto entry_size = input.ConsumeIntegral<std::int64_t>();
        if (paths.empty())
            top_folder = input.ConsumeRandomLengthString(64);
        auto path = input.ConsumeRandomLengthString(512);
        auto link_target = input.ConsumeRandomLengthString(512);
        stable_update::ArchiveEntryInfo entry {
            .path = path,
            .type = type,
            .mode = mode,
            .size = entry_size,
            .link_target = link_target,
        };
        auto verdict = stable_update::check_archive_entry(entry, top_folder);
        (void)stable_update::describe(verdict);
        if (verdict != stable_update::EntryVerdict::Accept)
            return 0; // the whole package is refused
        check_accepted(entry, top_folder);
        if (top_folder.empty())
            top_folder = std::string(stable_update::top_folder_of(path));
        if (type == EntryType::Symlink || type == EntryType::Hardlink)
            links.push_back({ path, link_target, type });
        // Below, names without the trailing "/" that the check allows.
        if (path.ends_with('/'))
            path.pop_back();
        if (type == EntryType::Hardlink && link_target.ends_with('/'))
            link_target.pop_back();
        paths.push_back(path);
        targets.push_back(link_target);
        types.push_back(type);
    }
    if (stable_update::link_through_link(links))
        return 0;

    std::map<std::string, std::string> symbolic;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (types[i] == EntryType::Symlink)
            symbolic[paths[i]] = targets[i];
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (types[i] != EntryType::Symlink && types[i] != EntryType::Hardlink)
            continue;
        std::string_view const path = paths[i];
        std::vector<std::string> where;
        int hops = 0;
        VERIFY(walk_inside(where, path.substr(0, path.rfind('/')), symbolic, hops));
        std::string_view target = targets[i];
        if (types[i] == EntryType::Hardlink) {
            // link() follows the target's folders but not its last component: a hard link to a
            // symbolic link is that link again, read from the hard link's folder.
            std::vector<std::string> at;
            int target_hops = 0;
            VERIFY(walk_inside(at, target.substr(0, target.rfind('/')), symbolic, target_hops));
            VERIFY(!at.empty() && at.front() == top_folder);
            at.emplace_back(target.substr(target.rfind('/') + 1));
            auto link = symbolic.find(joined(at));
            if (link == symbolic.end())
                continue;
            target = link->second;
        }
        VERIFY(walk_inside(where, target, symbolic, hops));
        VERIFY(!where.empty() && where.front() == top_folder);
    }
    return 0;
}
