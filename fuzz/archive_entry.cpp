// The check of one update package entry before it is written. The input gives the entry's type,
// mode, size, the package's top folder, the path and the link target. Properties of an accepted
// entry: a relative path without "." or ".." components inside the top folder, no set-id bits,
// no special file, and a link whose target, resolved by name from the link's folder, stays
// strictly inside the top folder.
#include "stable_update/archive_entry_check.h"
#include "support/result.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using stable_update::EntryType;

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
    if (entry.type == EntryType::Symlink) {
        VERIFY(!entry.link_target.empty() && entry.link_target.front() != '/');
        std::vector<std::string> where(parts.begin(), parts.end() - 1);
        for (auto const& part : components(entry.link_target)) {
            if (part == "..") {
                VERIFY(where.size() >= 2);
                where.pop_back();
            } else if (!part.empty() && part != ".") {
                where.push_back(part);
            }
        }
        VERIFY(!where.empty() && where.front() == top);
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    auto type = input.PickValueInArray(
        { EntryType::File, EntryType::Directory, EntryType::Symlink, EntryType::Hardlink, EntryType::Other });
    auto mode = input.ConsumeIntegral<std::uint32_t>() & 07777;
    auto entry_size = input.ConsumeIntegral<std::int64_t>();
    auto top_folder = input.ConsumeRandomLengthString(64);
    auto path = input.ConsumeRandomLengthString(512);
    auto link_target = input.ConsumeRemainingBytesAsString();
    stable_update::ArchiveEntryInfo entry {
        .path = path,
        .type = type,
        .mode = mode,
        .size = entry_size,
        .link_target = link_target,
    };
    auto verdict = stable_update::check_archive_entry(entry, top_folder);
    (void)stable_update::describe(verdict);
    if (verdict == stable_update::EntryVerdict::Accept)
        check_accepted(entry, top_folder);
    return 0;
}
