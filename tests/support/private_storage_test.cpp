/*
 * Checks ensure_private_dir and write_private_atomic in scratch folders. The directory helper
 * creates missing levels with mode 0700, or tightens an existing directory to 0700. It refuses
 * links and files without touching them. The writer makes its parent private, leaves the file at
 * mode 0600 and replaces the old content whole. If a sync or the rename fails, the old content
 * stays and no temporary file remains. A failed directory sync after the rename still counts as
 * saved. PrivateWriteOptions takes replaceable sync functions so that these failures can be set
 * up.
 */
#include "support/private_storage.h"

#include "support/identifiers.h"
#include "support/scratch_dir.h"
#include "support/storage_texts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <vector>

using namespace support;
namespace fs = std::filesystem;

namespace {

unsigned mode_of(fs::path const& path)
{
    struct stat info { };
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    // lstat does not follow a link. Masking with 07777 keeps the permission, setuid, setgid and
    // sticky bits and drops the file type, so a private directory compares equal to 0700.
    return info.st_mode & 07777;
}

std::string read_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_plain(fs::path const& path, std::string_view bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Everything in the folder other than the given names, so stray temporary files show up.
std::vector<std::string> entries_except(fs::path const& folder, std::vector<std::string> const& expected)
{
    std::vector<std::string> extra;
    for (auto const& entry : fs::directory_iterator(folder)) {
        auto name = entry.path().filename().string();
        if (std::find(expected.begin(), expected.end(), name) == expected.end())
            extra.push_back(name);
    }
    return extra;
}

// Has the signature of a sync function and fails the way a system call does: errno EIO and a
// return of -1, whatever descriptor it is given.
int fail_with_eio(int)
{
    errno = EIO;
    return -1;
}

}

TEST(PrivateStorage, EnsurePrivateDirCreatesOrTightens)
{
    ScratchDir scratch;

    auto deep = scratch / "a" / "b" / "c";
    ASSERT_FALSE(ensure_private_dir(deep).is_error());
    for (auto const& level : { scratch / "a", scratch / "a" / "b", deep }) {
        SCOPED_TRACE(level.string());
        EXPECT_TRUE(fs::is_directory(level));
        EXPECT_EQ(mode_of(level), 0700u);
    }

    auto wide = scratch / "wide";
    ASSERT_EQ(::mkdir(wide.c_str(), 0755), 0);
    // chmod sets exactly 0777, which the process umask could have trimmed from mkdir's mode.
    ASSERT_EQ(::chmod(wide.c_str(), 0777), 0);
    ASSERT_FALSE(ensure_private_dir(wide).is_error());
    EXPECT_EQ(mode_of(wide), 0700u);
}

TEST(PrivateStorage, EnsurePrivateDirRefusesLinksAndFiles)
{
    ScratchDir scratch;
    auto target = scratch / "real";
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    fs::create_directory_symlink(target, scratch / "link");
    write_plain(scratch / "file", "x");

    for (auto const& name : { "link", "file" }) {
        SCOPED_TRACE(name);
        auto result = ensure_private_dir(scratch / name);
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().user_text, texts::private_dir_invalid);
    }
    // The link's target keeps its 0755, so the refusal of the link never reached through to the
    // target.
    EXPECT_EQ(mode_of(target), 0755u);
    EXPECT_EQ(read_file(scratch / "file"), "x");
}

TEST(PrivateStorage, WritesPrivateFileInPrivateDirectory)
{
    ScratchDir scratch;
    auto folder = scratch / "computers";
    auto target = folder / "registrations.json";

    ASSERT_FALSE(write_private_atomic(target, "first").is_error());
    ASSERT_FALSE(write_private_atomic(target, "second").is_error());

    EXPECT_EQ(read_file(target), "second");
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_TRUE(entries_except(folder, { "registrations.json" }).empty());
}

TEST(PrivateStorage, FailedWritesKeepOldContentAndLeaveNoTemporaryFile)
{
    struct Case {
        std::string_view name;
        PrivateWriteOptions options;
        bool target_is_full_directory;
    };
    Case const cases[] = {
        { "file sync fails", { .sync_file = fail_with_eio }, false },
        { "rename fails", {}, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        auto target = scratch / "state.json";
        // A file cannot be renamed over a directory, so this makes the rename step fail. The file
        // inside lets the test show that the directory's content survives.
        if (c.target_is_full_directory) {
            fs::create_directory(target);
            write_plain(target / "inside", "old");
        } else {
            write_plain(target, "old");
        }

        auto result = write_private_atomic(target, "new", c.options);
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().user_text, texts::private_file_not_saved);
        EXPECT_EQ(read_file(c.target_is_full_directory ? target / "inside" : target), "old");
        // Only state.json may remain, so a temporary file left beside it fails the case.
        EXPECT_TRUE(entries_except(scratch.path(), { "state.json" }).empty());
    }
}

TEST(PrivateStorage, DirectorySyncFailureAfterRenameStillCountsAsSaved)
{
    ScratchDir scratch;
    auto target = scratch / "credential";
    write_plain(target, "old");

    auto result = write_private_atomic(target, "new", { .sync_directory = fail_with_eio });

    EXPECT_FALSE(result.is_error());
    EXPECT_EQ(read_file(target), "new");
    EXPECT_TRUE(entries_except(scratch.path(), { "credential" }).empty());
}

TEST(PrivateStorage, RefusesBadParents)
{
    ScratchDir scratch;
    write_plain(scratch / "plain", "x");

    struct Case {
        std::string_view name;
        fs::path target;
        std::string_view expected;
    };
    // A bare file name has no parent directory and gets a message of its own. A parent that exists
    // but is not a directory gets private_dir_invalid.
    Case const cases[] = {
        { "no parent directory", "registrations.json", texts::private_file_parent_invalid },
        { "parent is a regular file", scratch / "plain" / "registrations.json", texts::private_dir_invalid },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = write_private_atomic(c.target, "x");
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().user_text, c.expected);
    }
    EXPECT_EQ(read_file(scratch / "plain"), "x");
    // The relative target would land in the current working directory, which must stay free of it.
    EXPECT_FALSE(fs::exists("registrations.json"));
}
