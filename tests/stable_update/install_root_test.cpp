/*
 * Tests the code that installs a downloaded package over an install root. A good package is
 * swapped in both by the renameat2 exchange and by the rename fallback. Refused packages leave the
 * root unchanged, single entries and the package's links are judged by their rules, and a kill at
 * each swap step leaves one whole tree. A later installation removes only stale staging folders.
 * Each test builds a fresh 0.3.20 root with installed_root, compares tree_picture snapshots taken
 * before and after install_package, and counts leftovers with entries_beside.
 */
#include "stable_update/archive_entry_check.h"
#include "stable_update/https_server.h"
#include "stable_update/install_root.h"
#include "stable_update/update_fixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace stable_update;
using namespace update_fixtures;
namespace fs = std::filesystem;

namespace {

// An installed root "<folder>/parvel-desktop" of version 0.3.20.
fs::path installed_root(fs::path const& folder)
{
    auto root = folder / "parvel-desktop";
    // The script prints the old version, so a root that still holds the old tree can be told apart
    // from one holding 0.3.21 when its program is run.
    write_file(root / "bin" / "parvel-desktop-dev", "#!/bin/sh\necho 0.3.20\n", 0755);
    write_file(root / "resources" / "version.txt", "0.3.20");
    // A relative link, so the tests can check that links in a tree keep their target text exactly,
    // with "version.txt" and not an absolute path.
    fs::create_symlink("version.txt", root / "resources" / "current");
    ::chmod(root.c_str(), 0755);
    return root;
}

// Counts every entry in the root's parent folder, hidden ones included. A count of 1 means only
// the root is left, so a staging folder or a set-aside old root that stayed behind raises it.
std::size_t entries_beside(fs::path const& root)
{
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(root.parent_path()), fs::directory_iterator()));
}

// Polls every 10 ms until the condition holds, and returns false once the limit has passed. The
// condition always runs at least once, so one already true returns at once without sleeping.
template<typename Condition> bool wait_until(Condition condition, std::chrono::seconds limit)
{
    auto const end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}

TEST(InstallRoot, SwapsAGoodPackageIn)
{
    // The same installation runs once with the exchange swap allowed and once with it forbidden,
    // so the rename fallback is used; each run gets its own folder and root.
    for (bool exchange : { true, false }) {
        SCOPED_TRACE(exchange ? "renameat2 exchange" : "rename fallback");
        TempFolder folder;
        auto root = installed_root(folder.path());
        auto installed
            = install_package(make_package(good_tree("parvel-0.3.21", "0.3.21")), root, { .allow_exchange = exchange });
        ASSERT_FALSE(installed.is_error()) << installed.error().detail;
        // The new version text shows the new tree sits at the root path, and the next two checks
        // show that extraction keeps the link text and the owner's execute bit.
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
    // Copies the good tree and appends the extra entries, so each refused case differs from an
    // accepted package only by those entries.
    auto with = [&](std::vector<Entry> extra) {
        auto entries = tree;
        entries.insert(entries.end(), extra.begin(), extra.end());
        return entries;
    };
    struct Case {
        char const* name;
        std::vector<Entry> entries;
        // The default limit is 1 << 20 = 1048576 bytes; the oversize case's file of 2 << 20 =
        // 2097152 bytes goes past it while every other case stays well under.
        std::uint64_t byte_limit = 1 << 20;
    };
    // Cases built without `with` replace the whole tree. "loose file at the top" has no top
    // folder, "no executable" has no program under bin, and "executable not executable" has that
    // program with mode 0644.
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
        // The snapshot is taken before the install, so any change the refused install makes to the
        // root, even a partial one, shows up as a mismatch.
        auto before = tree_picture(root);
        auto installed = install_package(make_package(c.entries), root, { .unpacked_bytes_limit = c.byte_limit });
        EXPECT_TRUE(installed.is_error());
        EXPECT_EQ(tree_picture(root), before);
        // A count of 1 shows that the refused install removed its own staging folder too.
        EXPECT_EQ(entries_beside(root), 1u);
        // The absolute-name case must not have written its file outside the folder.
        EXPECT_FALSE(fs::exists("/tmp/parvel-escaped"));
    }
    TempFolder folder;
    auto root = installed_root(folder.path());
    auto before = tree_picture(root);
    // Input that is no archive at all, and a real package cut to its first 40 bytes, must both
    // fail without touching the root.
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
    // A symlink target is read from the link's own folder. "p/a/b" with "../c" lands on p/c
    // inside, while "p/a" with ".." lands on p's parent. "../../p/x" is refused even though it
    // ends inside, because it passes above p on the way. Hard link targets are archive names, and
    // one naming the top folder itself is refused.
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
        // On failure, the verdict actually returned is printed in words.
        EXPECT_EQ(check_archive_entry(c.entry, c.top), c.verdict) << describe(check_archive_entry(c.entry, c.top));
    }
}

// A kill at each step of both swaps leaves the old tree or the new one, whole, at the root path,
// and a root that starts; the next installation clears what the killed one left behind.
TEST(InstallRoot, KilledAtAnyStepTheRootHoldsAWholeTree)
{
    auto const package = make_package(good_tree("parvel-0.3.21", "0.3.21"));
    TempFolder reference;
    // A reference install of the same package gives the picture a completed installation must
    // produce.
    auto new_root = installed_root(reference.path());
    ASSERT_FALSE(install_package(package, new_root).is_error());
    auto const new_tree = tree_picture(new_root);

    struct Case {
        char const* name;
        bool exchange;
        SwapStep step;
    };
    // The exchange swap has two observable steps. The fallback has a third, OldRootAside, in which
    // the old root has been moved away and the new one not yet moved in.
    Case const cases[] = {
        { "exchange, staged", true, SwapStep::Staged },
        { "exchange, swapped", true, SwapStep::NewRootIn },
        { "fallback, staged", false, SwapStep::Staged },
        { "fallback, between the renames", false, SwapStep::OldRootAside },
        { "fallback, swapped", false, SwapStep::NewRootIn },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        auto root = installed_root(folder.path());
        auto const old_tree = tree_picture(root);
        // SIGKILL gives the installer no chance to clean up, so whatever the step left on disk is
        // what the rest of the test inspects.
        InstallOptions const options { .allow_exchange = c.exchange, .on_step = [step = c.step](SwapStep reached) {
                                          if (reached == step)
                                              ::kill(::getpid(), SIGKILL);
                                      } };
        // The death test runs the install in a child process, so the kill ends only that child.
        // _Exit(0) makes a run that never reaches the chosen step fail the expectation.
        EXPECT_EXIT(
            {
                (void)install_package(package, root, options);
                std::_Exit(0);
            },
            ::testing::KilledBySignal(SIGKILL), "");

        std::string seen;
        // Waits up to 30 s until the root holds either whole tree and no_installation_runs reports
        // true; `seen` keeps the last picture for the failure message.
        EXPECT_TRUE(wait_until(
            [&] {
                seen = tree_picture(root);
                return (seen == old_tree || seen == new_tree) && no_installation_runs(root);
            },
            std::chrono::seconds(30)))
            << seen;
        std::string output;
        // Whichever tree is in place must start, and its program's output names one of the two
        // versions.
        EXPECT_TRUE(test_https::run({ (root / "bin" / "parvel-desktop-dev").string() }, &output));
        EXPECT_TRUE(output == "0.3.20\n" || output == "0.3.21\n") << output;

        // A normal install after the kill must succeed, give the new tree and clear the killed
        // run's leftovers.
        auto const again = install_package(package, root, { .allow_exchange = c.exchange });
        ASSERT_FALSE(again.is_error()) << again.error().detail;
        EXPECT_EQ(tree_picture(root), new_tree);
        EXPECT_EQ(entries_beside(root), 1u) << "the killed installation's staging folder is gone";
    }
}

// The next installation removes staging folders that installations killed before their end left
// beside the root, and nothing else: not a running installation's, not another root's, not a
// file or a link that bears the name.
TEST(InstallRoot, NextInstallationRemovesOnlyStaleStagingFolders)
{
    TempFolder folder;
    auto root = installed_root(folder.path());
    auto const beside = root.parent_path();
    // Two stale staging folders: one with an unpacked top folder in it, one with a ".previous"
    // folder holding an old root.
    write_file(beside / ".parvel-desktop-update-a1B2c3" / "parvel-0.3.19" / "bin" / "parvel-desktop-dev", "x", 0755);
    write_file(beside / ".parvel-desktop-update-Zz9Yy8" / ".previous" / "resources" / "version.txt", "0.3.18");
    // Each kept path differs from a stale staging folder in one way: it is locked, has another
    // prefix, a seven-character suffix, no leading dot, is a file, is a link, or is unrelated.
    std::vector<fs::path> const kept {
        beside / ".parvel-desktop-update-lock01", // a running installation's
        beside / ".other-update-a1B2c3",
        beside / ".parvel-desktop-update-a1B2c3d",
        beside / "parvel-desktop-update-a1B2c3",
        beside / ".parvel-desktop-update-file01",
        beside / ".parvel-desktop-update-link01",
        beside / "elsewhere",
    };
    write_file(kept[0] / "in-use", "x");
    write_file(kept[1] / "f", "x");
    write_file(kept[2] / "f", "x");
    write_file(kept[3] / "f", "x");
    write_file(kept[4], "x");
    write_file(kept[6] / "f", "x");
    fs::create_directory_symlink("elsewhere", kept[5]);
    // An exclusive non-blocking flock on the directory is held through the install, as a running
    // installation would hold it; the install must leave that folder alone.
    int lock = ::open(kept[0].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

    auto const installed = install_package(make_package(good_tree("parvel-0.3.21", "0.3.21")), root);
    ::close(lock);
    ASSERT_FALSE(installed.is_error()) << installed.error().detail;
    EXPECT_FALSE(fs::exists(beside / ".parvel-desktop-update-a1B2c3"));
    EXPECT_FALSE(fs::exists(beside / ".parvel-desktop-update-Zz9Yy8"));
    for (auto const& path : kept) {
        SCOPED_TRACE(path.filename().string());
        // symlink_status makes the link itself count as existing rather than its target.
        EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
    }
    // The file inside "elsewhere" survives, so the cleanup did not follow the link named like a
    // staging folder.
    EXPECT_TRUE(fs::exists(kept[6] / "f"));
    // The seven kept entries plus the root.
    EXPECT_EQ(entries_beside(root), kept.size() + 1);
}

// Links of a package are judged together: none may pass through a symbolic link on its way.
TEST(InstallRoot, LinkRules)
{
    // link_through_link gets all of a package's links at once and returns the name of the refused
    // one, or nullopt when every link is accepted.
    struct Case {
        char const* name;
        std::vector<PackageLink> links;
        std::optional<std::string> refused;
    };
    // The first two cases show that order does not matter. "p/lib/x" lies inside a folder that is
    // itself a link, and "a/" passes through link "a". "ab/x" passes because "ab" only begins like
    // link "a". Hard link targets are archive names, so "p/d/file" goes through link "p/d".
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
