/*
 * Checks that read_record_file accepts only regular files of at most record_size_limit bytes and
 * refuses links, FIFOs, folders and missing files. It also checks that an unreadable server list
 * loads as empty, and that write_record_file creates missing folders with mode 0700 and the record
 * with mode 0600.
 */
#include "backend/record_file.h"

#include "backend/server_list.h"
#include "support/scratch_dir.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace backend;
namespace fs = std::filesystem;

TEST(RecordFile, ReadsOnlySmallRegularFiles)
{
    ScratchDir dirs;
    write_file(dirs / "record.json", "{}");
    write_file(dirs / "largest.json", std::string(record_size_limit, ' '));
    write_file(dirs / "too-large.json", std::string(record_size_limit + 1, ' '));
    // Opening a FIFO for reading normally blocks until a writer appears, so this case checks that
    // the reader refuses without waiting.
    ASSERT_EQ(::mkfifo((dirs / "fifo.json").c_str(), 0600), 0);
    fs::create_symlink(dirs / "record.json", dirs / "link.json");
    // If followed, this link would lead to a device that never ends, so the case also checks that
    // links are refused before any read.
    fs::create_symlink("/dev/zero", dirs / "zero.json");
    fs::create_directories(dirs / "folder.json");

    struct Case {
        char const* name;
        char const* file;
        std::optional<std::size_t> expected_size;
    };
    Case const cases[] = {
        { "a record", "record.json", 2 },
        { "as large as a record may be", "largest.json", record_size_limit },
        { "missing", "missing.json", std::nullopt },
        { "too large", "too-large.json", std::nullopt },
        { "a FIFO, not waited for", "fifo.json", std::nullopt },
        { "a link, even to a record", "link.json", std::nullopt },
        { "a link to an endless device", "zero.json", std::nullopt },
        { "a folder", "folder.json", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = read_record_file(dirs / c.file);
        // Only the size of the text read is compared; nullopt means the file was refused.
        EXPECT_EQ(text ? std::optional(text->size()) : std::nullopt, c.expected_size);
    }

    // A record that cannot be read falls back as a missing one does.
    ASSERT_EQ(::mkfifo((dirs / std::string(server_list_file_name)).c_str(), 0600), 0);
    EXPECT_TRUE(load_server_list(dirs.path()).servers.empty());
}

TEST(RecordFile, WritesPrivately)
{
    ScratchDir dirs;
    auto const record = dirs / "config/app/record.json";
    ASSERT_FALSE(write_record_file(record, "{}").is_error());
    struct Case {
        char const* name;
        fs::path path;
        unsigned mode;
    };
    Case const cases[] = {
        { "new folder", dirs / "config", 0700 },
        { "new inner folder", dirs / "config/app", 0700 },
        { "record", record, 0600 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat info { };
        ASSERT_EQ(::lstat(c.path.c_str(), &info), 0);
        // The 07777 mask keeps the permission bits, including setuid, setgid and sticky, and drops
        // the file-type bits.
        EXPECT_EQ(info.st_mode & 07777, c.mode);
    }
}
