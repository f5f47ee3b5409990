/*
 * Tests the private-file helpers against things planted where an application file should be:
 * FIFOs, symbolic and hard links, a device link and a folder. Each planted thing is made fresh in
 * its own ScratchDir by a lambda from planted_things(). The opener under test then runs inside
 * expect_refused_at_once, which times the call and requires an error other than NotFound. Writing
 * is tried with every WriteStart mode, and a FIFO is tried once without and once with a reader
 * holding it open. Other tests check the modes, flags and contents of opened files, and reading's
 * size limit and link handling.
 */
#include "support/regular_file.h"

#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

using namespace support;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void put_file(fs::path const& path, std::string const& text)
{
    // The temporary stream truncates any existing file, so each call leaves exactly the given
    // text.
    std::ofstream(path, std::ios::binary) << text;
}

std::string content_of(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file byte for byte; a file that cannot be opened gives an empty string.
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

unsigned permission_bits(fs::path const& path)
{
    struct stat info { };
    // lstat reports the entry itself, so a link is not followed; the mask keeps the permission,
    // set-id and sticky bits and drops the file type.
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Something planted where the application keeps one of its files; `reader` holds a FIFO's other
// end open while it lives, as a process waiting on the FIFO would.
struct Planted {
    char const* name;
    // Makes the planted thing at path; dir lets it add a target such as "elsewhere" beside it.
    std::function<void(ScratchDir const&, fs::path const&)> plant;
    // True only for the links to a FIFO and to a device, whose targets must be refused too, so
    // reading with FinalLink::Follow is also tried for them.
    bool read_through_link = false;
};

std::vector<Planted> planted_things()
{
    return {
        { "a FIFO nobody holds",
            [](ScratchDir const&, fs::path const& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); } },
        { "a symbolic link to a file of the user's",
            [](ScratchDir const& dir, fs::path const& path) {
                put_file(dir / "elsewhere", "keep me");
                fs::create_symlink(dir / "elsewhere", path);
            } },
        { "a symbolic link to a FIFO",
            [](ScratchDir const& dir, fs::path const& path) {
                ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
                fs::create_symlink(dir / "fifo", path);
            },
            true },
        { "a symbolic link to a device",
            [](ScratchDir const&, fs::path const& path) { fs::create_symlink("/dev/zero", path); }, true },
        { "a hard link to a file of the user's",
            [](ScratchDir const& dir, fs::path const& path) {
                put_file(dir / "elsewhere", "keep me");
                fs::create_hard_link(dir / "elsewhere", path);
            } },
        { "a folder", [](ScratchDir const&, fs::path const& path) { fs::create_directory(path); } },
    };
}

template<typename Open> void expect_refused_at_once(Open open, std::string const& what)
{
    auto const started = std::chrono::steady_clock::now();
    auto opened = open();
    // An open that waited on a FIFO would wait for ever: the bound only leaves a busy machine its time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << what;
    ASSERT_TRUE(opened.is_error()) << what;
    // The planted thing exists, so an error saying it is missing would mean it was never examined
    // for what it is.
    EXPECT_NE(opened.error().code, ErrorCode::NotFound) << what;
}

}

TEST(RegularFile, WritingRefusesWhatIsPlantedInTheFilesPlaceAtOnceAndLeavesItAlone)
{
    for (auto const start : { WriteStart::Truncate, WriteStart::Append, WriteStart::Keep }) {
        for (auto const& thing : planted_things()) {
            SCOPED_TRACE(thing.name);
            ScratchDir dir;
            auto const path = dir / "backend.port";
            thing.plant(dir, path);
            // A FIFO that someone reads opens at once even without O_NONBLOCK: the check after
            // the open must still refuse it.
            std::optional<UniqueFd> reader;
            if (std::string(thing.name) == "a FIFO nobody holds") {
                expect_refused_at_once([&] { return open_private_for_writing(path, start); }, "without a reader");
                // O_NONBLOCK lets the read end open although no writer exists yet; the reader
                // stays open until the end of the iteration.
                reader.emplace(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
                ASSERT_TRUE(reader->is_valid());
            }
            expect_refused_at_once([&] { return open_private_for_writing(path, start); }, "writing");
            // Only the two user-file plants make "elsewhere"; its text must survive every
            // WriteStart, showing that no refused open truncated the file or wrote through the
            // link.
            if (fs::exists(dir / "elsewhere")) {
                EXPECT_EQ(content_of(dir / "elsewhere"), "keep me");
            }
        }
    }
}

TEST(RegularFile, WritingCreatesPrivateFilesAndNarrowsWiderOnes)
{
    ScratchDir dir;
    // With the mask cleared nothing strips bits on creation, so a 0600 result shows the mode the
    // function itself asks for.
    auto const old_mask = ::umask(0);
    auto const created = open_private_for_writing(dir / "new", WriteStart::Truncate);
    ::umask(old_mask);
    ASSERT_FALSE(created.is_error()) << created.error().detail;
    EXPECT_EQ(permission_bits(dir / "new"), 0600u);

    struct Case {
        WriteStart start;
        std::string expected;
    };
    // Keep starts writing at offset 0 without truncating: "new" overwrites the first three bytes
    // of "old line" and the newline stays, giving "new line" and a newline.
    for (auto const& c : { Case { WriteStart::Truncate, "new" }, Case { WriteStart::Append, "old line\nnew" },
             Case { WriteStart::Keep, "new line\n" } }) {
        auto const path = dir / "backend.log";
        put_file(path, "old line\n");
        // Each round rewrites the file and widens it again, because the previous round narrowed it
        // to 0600.
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        auto opened = open_private_for_writing(path, c.start);
        ASSERT_FALSE(opened.is_error()) << opened.error().detail;
        EXPECT_EQ(permission_bits(path), 0600u) << "an earlier version's log is narrowed";
        EXPECT_EQ(::fcntl(opened.value().get(), F_GETFL) & O_NONBLOCK, 0) << "handed on blocking";
        EXPECT_NE(::fcntl(opened.value().get(), F_GETFD) & FD_CLOEXEC, 0);
        ASSERT_EQ(::write(opened.value().get(), "new", 3), 3);
        EXPECT_EQ(content_of(path), c.expected);
    }
}

TEST(RegularFile, ReadingTakesOnlyRegularFilesAndNeverWaits)
{
    ScratchDir dir;
    put_file(dir / "record", "{}");
    auto const read = read_regular_file(dir / "record", 16);
    ASSERT_FALSE(read.is_error());
    EXPECT_EQ(read.value(), "{}");
    // "{}" is two bytes, so a limit of 1 is exceeded while 16 holds it.
    EXPECT_EQ(read_regular_file(dir / "record", 1).error().code, ErrorCode::InvalidData);
    EXPECT_EQ(read_regular_file(dir / "missing", 16).error().code, ErrorCode::NotFound);

    fs::create_symlink(dir / "record", dir / "link");
    // Without FinalLink::Follow, a link as the last path component is refused even when it points
    // at a regular file.
    EXPECT_EQ(read_regular_file(dir / "link", 16).error().code, ErrorCode::Refused);
    auto const followed = read_regular_file(dir / "link", 16, FinalLink::Follow);
    ASSERT_FALSE(followed.is_error());
    EXPECT_EQ(followed.value(), "{}");

    for (auto const& thing : planted_things()) {
        if (std::string(thing.name).find("file of the user's") != std::string::npos)
            continue; // readable files, wherever they are
        SCOPED_TRACE(thing.name);
        ScratchDir planted;
        auto const path = planted / "local-server.json";
        thing.plant(planted, path);
        expect_refused_at_once([&] { return read_regular_file(path, 16); }, "reading");
        // Following the link must still refuse the FIFO or device it leads to.
        if (thing.read_through_link)
            expect_refused_at_once(
                [&] { return read_regular_file(path, 16, FinalLink::Follow); }, "reading through the link");
    }
}
