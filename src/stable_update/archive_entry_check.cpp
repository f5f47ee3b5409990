#include "stable_update/archive_entry_check.h"

#include <vector>

namespace stable_update {

namespace {

// Splits a relative name into components; nullopt-like empty result with `ok` false when a
// component is empty or ".". A single trailing "/" (directories) is allowed.
bool split_components(std::string_view path, std::vector<std::string_view>& out)
{
    if (path.ends_with('/'))
        path.remove_suffix(1);
    if (path.empty())
        return false;
    while (true) {
        auto slash = path.find('/');
        auto part = path.substr(0, slash);
        if (part.empty() || part == ".")
            return false;
        out.push_back(part);
        if (slash == std::string_view::npos)
            return true;
        path.remove_prefix(slash + 1);
    }
}

bool has_dot_dot(std::vector<std::string_view> const& parts)
{
    for (auto part : parts) {
        if (part == "..")
            return true;
    }
    return false;
}

}

std::string_view top_folder_of(std::string_view path)
{
    return path.substr(0, path.find('/'));
}

EntryVerdict check_archive_entry(ArchiveEntryInfo const& entry, std::string_view top_folder)
{
    if (entry.path.find('\0') != std::string_view::npos)
        return EntryVerdict::EmptyOrBadName;
    if (entry.path.starts_with('/'))
        return EntryVerdict::AbsoluteName;
    std::vector<std::string_view> parts;
    if (!split_components(entry.path, parts)) {
        // ".." inside an otherwise odd name is still the more telling verdict.
        return entry.path.find("..") != std::string_view::npos ? EntryVerdict::DotDot : EntryVerdict::EmptyOrBadName;
    }
    if (has_dot_dot(parts))
        return EntryVerdict::DotDot;
    if (!top_folder.empty() && parts.front() != top_folder)
        return EntryVerdict::OutsideTopFolder;
    if (entry.type != EntryType::Directory && parts.size() == 1)
        return EntryVerdict::OutsideTopFolder; // a package is one folder, not loose files
    if (entry.size < 0)
        return EntryVerdict::NegativeSize;
    if (entry.mode & 06000)
        return EntryVerdict::SetIdBits;

    switch (entry.type) {
    case EntryType::File:
    case EntryType::Directory:
        return EntryVerdict::Accept;
    case EntryType::Other:
        return EntryVerdict::SpecialFile;
    case EntryType::Hardlink: {
        if (entry.link_target.starts_with('/'))
            return EntryVerdict::LinkEscapes;
        std::vector<std::string_view> target;
        if (!split_components(entry.link_target, target) || has_dot_dot(target) || target.front() != parts.front() || target.size() < 2)
            return EntryVerdict::LinkEscapes;
        return EntryVerdict::Accept;
    }
    case EntryType::Symlink: {
        if (entry.link_target.empty() || entry.link_target.starts_with('/') || entry.link_target.find('\0') != std::string_view::npos)
            return EntryVerdict::LinkEscapes;
        // Resolved from the link's own folder, the target must stay strictly inside the top folder.
        std::vector<std::string_view> where(parts.begin(), parts.end() - 1);
        std::string_view rest = entry.link_target;
        while (!rest.empty()) {
            auto slash = rest.find('/');
            auto part = rest.substr(0, slash);
            if (part == "..") {
                if (where.size() <= 1)
                    return EntryVerdict::LinkEscapes;
                where.pop_back();
            } else if (!part.empty() && part != ".") {
                where.push_back(part);
            }
            if (slash == std::string_view::npos)
                break;
            rest.remove_prefix(slash + 1);
        }
        return EntryVerdict::Accept;
    }
    }
    return EntryVerdict::SpecialFile;
}

std::string_view describe(EntryVerdict verdict)
{
    switch (verdict) {
    case EntryVerdict::Accept: return "accepted";
    case EntryVerdict::EmptyOrBadName: return "empty or malformed name";
    case EntryVerdict::AbsoluteName: return "absolute name";
    case EntryVerdict::DotDot: return "name with ..";
    case EntryVerdict::OutsideTopFolder: return "outside the package's top-level folder";
    case EntryVerdict::LinkEscapes: return "link leaving the package";
    case EntryVerdict::SpecialFile: return "device, FIFO or socket";
    case EntryVerdict::SetIdBits: return "set-user-id or set-group-id bit";
    case EntryVerdict::NegativeSize: return "negative size";
    }
    return "unknown";
}

}
