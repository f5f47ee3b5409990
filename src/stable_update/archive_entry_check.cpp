/*
 * Judges update-package entries by name and metadata alone. check_archive_entry rejects each
 * unsafe entry on its own, and link_through_link then checks the accepted links together. Names
 * are split into components by split_components, which refuses empty and "." parts. The first
 * entry is checked with an empty top folder, and its top_folder_of is passed to every later check.
 * Symbolic link targets are resolved by name from the link's folder.
 */
#include "stable_update/archive_entry_check.h"

#include <set>
#include <vector>

namespace stable_update {

namespace {

// Splits a relative name into components; nullopt-like empty result with `ok` false when a
// component is empty or ".". A single trailing "/" (directories) is allowed.
bool split_components(std::string_view path, std::vector<std::string_view>& out)
{
    // Example: "a/b/" loses its slash and gives [a, b]. "a//b" fails on the empty middle part, and
    // "/" is empty once trimmed. Parts are appended to `out`, which is not cleared.
    if (path.ends_with('/'))
        path.remove_suffix(1);
    if (path.empty())
        return false;
    while (true) {
        auto slash = path.find('/');
        auto part = path.substr(0, slash);
        // ".." passes here; callers catch it with has_dot_dot.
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

std::string joined(std::vector<std::string_view> const& parts)
{
    std::string out;
    for (auto part : parts) {
        if (!out.empty())
            out += '/';
        out += part;
    }
    return out;
}

// Whether a prefix of `parts` (all of them with `whole`) names one of `links`.
bool passes_link(std::vector<std::string_view> const& parts, bool whole, std::set<std::string> const& links)
{
    // Without `whole` the last component is skipped, so a link's own name is not counted. Example:
    // a/b/c checks "a" and "a/b"; with `whole` it checks "a/b/c" too.
    std::size_t const count = whole ? parts.size() : parts.size() - 1;
    for (std::size_t i = 1; i <= count; ++i) {
        if (links.contains(joined({ parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i) })))
            return true;
    }
    return false;
}

// Whether the link `link` goes through one of `links` (see link_through_link).
bool goes_through(PackageLink const& link, std::set<std::string> const& links)
{
    std::vector<std::string_view> where;
    // A path that cannot be split counts as going through, so the link is refused.
    if (!split_components(link.path, where) || passes_link(where, false, links))
        return true;
    // A hard link's target is an archive path, taken whole: it may not be a symbolic link itself
    // either.
    if (link.type == EntryType::Hardlink) {
        std::vector<std::string_view> target;
        return !split_components(link.target, target) || passes_link(target, true, links);
    }
    where.pop_back();
    std::string_view target = link.target;
    while (!target.empty()) {
        auto slash = target.find('/');
        auto part = target.substr(0, slash);
        bool const more = slash != std::string_view::npos;
        if (part == "..") {
            if (!where.empty())
                where.pop_back();
        } else if (!part.empty() && part != ".") {
            where.push_back(part);
            // Only components followed by more are tested, so a link as the final component is
            // allowed. Example: x/l to "../y/z" with y a link: where [x] becomes [] after "..",
            // then [y] with more to come, so it is refused.
            if (more && links.contains(joined(where)))
                return true;
        }
        if (!more)
            break;
        target.remove_prefix(slash + 1);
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
    // A NUL inside the name is refused before any splitting.
    if (entry.path.find('\0') != std::string_view::npos)
        return EntryVerdict::EmptyOrBadName;
    if (entry.path.starts_with('/'))
        return EntryVerdict::AbsoluteName;
    std::vector<std::string_view> parts;
    // Example: "a/./.." fails to split on ".", and since it holds "..", it is answered DotDot
    // rather than EmptyOrBadName.
    if (!split_components(entry.path, parts)) {
        // ".." inside an otherwise odd name is still the more telling verdict.
        return entry.path.find("..") != std::string_view::npos ? EntryVerdict::DotDot : EntryVerdict::EmptyOrBadName;
    }
    if (has_dot_dot(parts))
        return EntryVerdict::DotDot;
    // The first entry passes an empty top folder, so its own first component is accepted as the
    // top folder.
    if (!top_folder.empty() && parts.front() != top_folder)
        return EntryVerdict::OutsideTopFolder;
    // Example: a file "README" is refused, while the directory "pkg/" alone is accepted.
    if (entry.type != EntryType::Directory && parts.size() == 1)
        return EntryVerdict::OutsideTopFolder; // a package is one folder, not loose files
    if (entry.size < 0)
        return EntryVerdict::NegativeSize;
    // 06000 covers set-user-id (04000) and set-group-id (02000); the sticky bit is not checked.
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
        // The target must lie under the same top folder and have at least two components, so it
        // cannot be the top folder itself.
        if (!split_components(entry.link_target, target) || has_dot_dot(target) || target.front() != parts.front()
            || target.size() < 2)
            return EntryVerdict::LinkEscapes;
        return EntryVerdict::Accept;
    }
    case EntryType::Symlink: {
        if (entry.link_target.empty() || entry.link_target.starts_with('/')
            || entry.link_target.find('\0') != std::string_view::npos)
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
        // A target that passes through another link of the package is not judged here;
        // link_through_link judges it.
        return EntryVerdict::Accept;
    }
    }
    // Reached only for a value outside the listed enumerators.
    return EntryVerdict::SpecialFile;
}

std::string_view describe(EntryVerdict verdict)
{
    switch (verdict) {
    case EntryVerdict::Accept:
        return "accepted";
    case EntryVerdict::EmptyOrBadName:
        return "empty or malformed name";
    case EntryVerdict::AbsoluteName:
        return "absolute name";
    case EntryVerdict::DotDot:
        return "name with ..";
    case EntryVerdict::OutsideTopFolder:
        return "outside the package's top-level folder";
    case EntryVerdict::LinkEscapes:
        return "link leaving the package";
    case EntryVerdict::SpecialFile:
        return "device, FIFO or socket";
    case EntryVerdict::SetIdBits:
        return "set-user-id or set-group-id bit";
    case EntryVerdict::NegativeSize:
        return "negative size";
    }
    // Reached only for a value outside the listed enumerators.
    return "unknown";
}

std::optional<std::string> link_through_link(std::vector<PackageLink> const& links)
{
    // Paths are rejoined from their components, so "a/b/" and "a/b" name the same link.
    std::set<std::string> symbolic;
    for (auto const& link : links) {
        std::vector<std::string_view> parts;
        if (link.type == EntryType::Symlink && split_components(link.path, parts))
            symbolic.insert(joined(parts));
    }
    // Links are checked in their given order, and the first refused one's stored path is returned.
    for (auto const& link : links) {
        if (goes_through(link, symbolic))
            return link.path;
    }
    return std::nullopt;
}

}
