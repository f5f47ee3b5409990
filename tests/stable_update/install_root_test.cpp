#include "stable_update/archive_entry_check.h"
#include "stable_update/install_root.h"
#include "stable_update/update_fixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace stable_update;
using namespace update_fixtures;
namespace fs = std::filesystem;

namespace {

// An installed root "<folder>/parvel-desktop" of version 0.3.20.
fs::path installed_root(fs::path const& folder)
{
    auto root = folder / "parvel-desktop";
    write_file(root / "bin" / "parvel-desktop-dev", "#!/bin/sh\necho 0.3.20\n", 0755);
    write_file(root / "resources" / "version.txt", "0.3.20");
    fs::create_symlink("version.txt", root / "resources" / "current");
    ::chmod(root.c_str(), 0755);
    return root;
}

std::size_t entries_beside(fs::path const& root)
{
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(root.parent_path()), fs::directory_iterator()));
}

}

TEST(InstallRoot, SwapsAGoodPackageIn)
{
    for (bool exchange : { true, false }) {
        SCOPED_TRACE(exchange ? "renameat2 exchange" : "rename fallback");
        TempFolder folder;
        auto root = installed_root(folder.path());
        auto installed
            = install_package(make_package(good_tree("parvel-0.3.21", "0.3.21")), root, { .allow_exchange = exchange });
        ASSERT_FALSE(installed.is_error()) << installed.error().detail;
        EXPECT_EQ(read_file(root / "resources" / "version.txt"), "0.3.21");
        EXPECT_EQ(fs::read_symlink(root / "resources" / "current"), "version.txt");
        EXPECT_EQ(fs::status(root / "bin" / "parvel-desktop-dev").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
        // Neither the staging folder nor the old root stays behind.
        EXPECT_EQ(entries_beside(root), 1u);
    }
}

// Every refused package leaves the installed root exactly as it was, and no staging folder.
TEST(InstallRoot, RefusedPackagesLeaveTheRootByteIdentical)
{
    auto tree = good_tree("parvel-0.3.21", "0.3.21");
    auto with = [&](std::vector<Entry> extra) {
        auto entries = tree;
        entries.insert(entries.end(), extra.begin(), extra.end());
        return entries;
    };
    struct Case {
        char const* name;
        std::vector<Entry> entries;
        std::uint64_t byte_limit = 1 << 20;
    };
    Case const cases[] = {
        { "traversal", with({ { "parvel-0.3.21/../../escaped", Kind::File, "x" } }) },
        { "traversal at the top", with({ { "../escaped", Kind::File, "x" } }) },
        { "absolute name", with({ { "/tmp/parvel-escaped", Kind::File, "x" } }) },
        { "escaping symlink", with({ { "parvel-0.3.21/resources/out", Kind::Symlink, "../../.." } }) },
        { "absolute symlink", with({ { "parvel-0.3.21/resources/etc", Kind::Symlink, "/etc" } }) },
        // Each link stays inside when read by name; after extraction "e" is /etc/passwd.
        { "chain of links leading out",
            with({ { "parvel-0.3.21/a/b/c/l", Kind::Symlink, "../../.." },
                { "parvel-0.3.21/e", Kind::Symlink, "a/b/c/l/a/b/c/l/../../../../../../../../etc/passwd" } }) },
        // A hard link to a link is that link again, read from another folder.
        { "hard link to a link",
            with({ { "parvel-0.3.21/a/b/c/d/l", Kind::Symlink, "../../../../etc/passwd" },
                { "parvel-0.3.21/h", Kind::Hardlink, "parvel-0.3.21/a/b/c/d/l" } }) },
        { "hard link out of the tree", with({ { "parvel-0.3.21/resources/passwd", Kind::Hardlink, "/etc/passwd" } }) },
        { "device entry", with({ { "parvel-0.3.21/resources/null", Kind::CharDevice } }) },
        { "set-user-id file", with({ { "parvel-0.3.21/bin/helper", Kind::File, "x", 04755 } }) },
        { "second top-level folder", with({ { "other/file", Kind::File, "x" } }) },
        { "loose file at the top", { { "parvel-desktop-dev", Kind::File, "x", 0755 } } },
        { "oversize", with({ { "parvel-0.3.21/resources/big", Kind::File, std::string(2 << 20, 'b') } }) },
        { "no executable",
            { { "parvel-0.3.21/", Kind::Directory, {}, 0755 }, { "parvel-0.3.21/readme", Kind::File, "x" } } },
        { "executable not executable", { { "parvel-0.3.21/bin/parvel-desktop-dev", Kind::File, "x", 0644 } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        auto root = installed_root(folder.path());
        auto before = tree_picture(root);
        auto installed = install_package(make_package(c.entries), root, { .unpacked_bytes_limit = c.byte_limit });
        EXPECT_TRUE(installed.is_error());
        EXPECT_EQ(tree_picture(root), before);
        EXPECT_EQ(entries_beside(root), 1u);
        EXPECT_FALSE(fs::exists("/tmp/parvel-escaped"));
    }
    TempFolder folder;
    auto root = installed_root(folder.path());
    auto before = tree_picture(root);
    EXPECT_TRUE(install_package("not a package", root).is_error());
    EXPECT_TRUE(install_package(make_package(tree).substr(0, 40), root).is_error()) << "a cut-off download";
    EXPECT_EQ(tree_picture(root), before);
}

TEST(InstallRoot, EntryRules)
{
    struct Case {
        char const* name;
        ArchiveEntryInfo entry;
        std::string_view top;
        EntryVerdict verdict;
    };
    Case const cases[] = {
        { "top folder", { .path = "p/", .type = EntryType::Directory }, "", EntryVerdict::Accept },
        { "file inside", { .path = "p/bin/x" }, "p", EntryVerdict::Accept },
        { "relative symlink inside", { .path = "p/a/b", .type = EntryType::Symlink, .link_target = "../c" }, "p",
            EntryVerdict::Accept },
        { "symlink to the top folder's parent", { .path = "p/a", .type = EntryType::Symlink, .link_target = ".." }, "p",
            EntryVerdict::LinkEscapes },
        { "symlink climbing back in", { .path = "p/a/b", .type = EntryType::Symlink, .link_target = "../../p/x" }, "p",
            EntryVerdict::LinkEscapes },
        { "empty symlink", { .path = "p/a", .type = EntryType::Symlink, .link_target = "" }, "p",
            EntryVerdict::LinkEscapes },
        { "hard link inside", { .path = "p/a", .type = EntryType::Hardlink, .link_target = "p/b" }, "p",
            EntryVerdict::Accept },
        { "hard link to the top", { .path = "p/a", .type = EntryType::Hardlink, .link_target = "p" }, "p",
            EntryVerdict::LinkEscapes },
        { "dot component", { .path = "p/./x" }, "p", EntryVerdict::EmptyOrBadName },
        { "double slash", { .path = "p//x" }, "p", EntryVerdict::EmptyOrBadName },
        { "empty", { .path = "" }, "", EntryVerdict::EmptyOrBadName },
        { "dot-dot", { .path = "p/../x" }, "p", EntryVerdict::DotDot },
        { "absolute", { .path = "/p/x" }, "p", EntryVerdict::AbsoluteName },
        { "other top", { .path = "q/x" }, "p", EntryVerdict::OutsideTopFolder },
        { "set-group-id", { .path = "p/x", .mode = 02755 }, "p", EntryVerdict::SetIdBits },
        { "FIFO", { .path = "p/x", .type = EntryType::Other }, "p", EntryVerdict::SpecialFile },
        { "negative size", { .path = "p/x", .size = -1 }, "p", EntryVerdict::NegativeSize },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_archive_entry(c.entry, c.top), c.verdict) << describe(check_archive_entry(c.entry, c.top));
    }
}

// Links of a package are judged together: none may pass through a symbolic link on its way.
TEST(InstallRoot, LinkRules)
{
    struct Case {
        char const* name;
        std::vector<PackageLink> links;
        std::optional<std::string> refused;
    };
    Case const cases[] = {
        { "chain of links leading out",
            { { "p/a/b/c/l", "../../.." }, { "p/e", "a/b/c/l/a/b/c/l/../../../../../../../../etc/passwd" } }, "p/e" },
        { "the same, in the other order",
            { { "p/e", "a/b/c/l/a/b/c/l/../../../../../../../../etc/passwd" }, { "p/a/b/c/l", "../../.." } }, "p/e" },
        { "through a link to a folder", { { "p/current", "versions/1" }, { "p/tool", "current/bin/tool" } }, "p/tool" },
        { "a link inside a linked folder", { { "p/lib", "real" }, { "p/lib/x", "y" } }, "p/lib/x" },
        { "a trailing slash after a link", { { "p/a", "b" }, { "p/c", "a/" } }, "p/c" },
        { "library chain", { { "p/lib/libx.so", "libx.so.1" }, { "p/lib/libx.so.1", "libx.so.1.2" } }, std::nullopt },
        { "links to plain folders", { { "p/start", "web/index.html" }, { "p/web/up", "../bin/x" } }, std::nullopt },
        { "a name that only begins like a link", { { "p/a", "b" }, { "p/c", "ab/x" } }, std::nullopt },
        { "hard link to a link", { { "p/a/l", "../x" }, { "p/h", "p/a/l", EntryType::Hardlink } }, "p/h" },
        { "hard link through a link", { { "p/d", "real" }, { "p/h", "p/d/file", EntryType::Hardlink } }, "p/h" },
        { "hard link to a file beside a link", { { "p/l", "f" }, { "p/h", "p/f", EntryType::Hardlink } },
            std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(link_through_link(c.links), c.refused);
    }
}
