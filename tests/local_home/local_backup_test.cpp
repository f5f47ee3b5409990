/*
 * Tests of the local home's backups, driven through the prefs page's commands
 * (local_server_backup, local_server_backups_set, local_server_status) and through
 * back_up_local_home called directly with a fixed now_seconds so that archive names are known in
 * advance. They cover what an archive holds and its mode, name clashes, which archives are kept,
 * leftovers of killed writers, stopping and restarting a running home around the backup, the copy
 * to the copyTo folder and how its failure shows in the status, and refusals while a connect flow
 * or another backup runs. Archives are read back with libarchive here and through the fixture's
 * members_of.
 */
#include "backend/local_state.h"
#include "backup_fixture.h"
#include "local_home/backup_file.h"
#include "local_home/backup_list.h"
#include "local_home/local_backup.h"
#include "support/process.h"

#include <gmock/gmock.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <random>
#include <thread>

namespace fs = std::filesystem;

TEST_F(BackupFixture, BackupIsAPrivateGzipTarOfTheHomeAndItsKeysWithAPrivateCopy)
{
    write(data_dir() / "home/notes.txt", "家");
    write(data_dir() / "home/chats/one.json", "{}");
    // A symbolic link, expected below as a link to notes.txt rather than a copy of that file's
    // content.
    fs::create_symlink("notes.txt", data_dir() / "home/latest");
    write(data_dir() / "owner-key", std::string(64, 'a'));
    write(data_dir() / "model.env", "OPENAI_API_KEY=k\n");
    // A file of the data folder that is missing from the expected members: only home/, owner-key
    // and model.env go in.
    write(data_dir() / "backend.log", "not part of a backup\n");
    // Setting copy_to in the record makes the backup also write a copy, under the same file name,
    // into that folder; the copy is checked beside the archive.
    fs::create_directories(scratch / "copies");
    backend::LocalState record;
    record.copy_to = (scratch / "copies").string();
    ASSERT_FALSE(backend::save_local_state(config_dir(), record).is_error());

    auto answer = ok("prefs", "local_server_backup");
    ASSERT_TRUE(answer.is_string());
    fs::path archive = answer.get<std::string>();
    EXPECT_EQ(archive.parent_path(), backups());
    EXPECT_TRUE(archive.filename().string().starts_with("parvel-"));
    auto copy = scratch / "copies" / archive.filename();
    for (auto const& file : { archive, copy }) {
        SCOPED_TRACE(file.string());
        EXPECT_EQ(mode_of(file), 0600u);
        // Folders appear as members with empty content; the key files sit at the archive's top
        // level beside home/.
        EXPECT_EQ(members_of(file),
            (std::map<std::string, std::string> {
                { "home/", "" },
                { "home/notes.txt", "家" },
                { "home/chats/", "" },
                { "home/chats/one.json", "{}" },
                { "home/latest", "-> notes.txt" },
                { "owner-key", std::string(64, 'a') },
                { "model.env", "OPENAI_API_KEY=k\n" },
            }));
    }
    // connect_workers counts the requests to start the home again; a backup of a home that was not
    // running asks for none.
    EXPECT_EQ(connect_workers, 0) << "a home that was not running stays stopped";
}

TEST_F(BackupFixture, WithoutKeysOnlyTheHomeIsArchived)
{
    write(data_dir() / "home/a", "1");
    fs::create_directories(data_dir() / "model.env"); // a folder of that name is not a key file
    // With no owner-key written and model.env a folder, the archive holds just home/ and its one
    // file.
    fs::path archive = ok("prefs", "local_server_backup").get<std::string>();
    EXPECT_EQ(members_of(archive), (std::map<std::string, std::string> { { "home/", "" }, { "home/a", "1" } }));
}

TEST_F(BackupFixture, TwoBackupsInOneSecondLeaveTheFirstAlone)
{
    write(data_dir() / "home/a", "first");
    // Both backups read the same second, so both would be named parvel-1700000000.tar.gz.
    auto now = [] { return std::int64_t { 1700000000 }; };
    auto first = local_home::back_up_local_home(services, { .now_seconds = now });
    ASSERT_FALSE(first.is_error()) << first.error().detail;
    write(data_dir() / "home/a", "second");
    auto second = local_home::back_up_local_home(services, { .now_seconds = now });
    // The clash is refused rather than the first archive overwritten; the count of one file in
    // backups shows the refused attempt left nothing behind.
    ASSERT_TRUE(second.is_error());
    EXPECT_EQ(second.error().user_text, "无法创建私有备份文件，或同名备份已存在");
    EXPECT_EQ(members_of(first.value())["home/a"], "first");
    EXPECT_EQ(std::distance(fs::directory_iterator(backups()), fs::directory_iterator()), 1);

    // A copy already in copyTo is not overwritten either; the backup itself still succeeds.
    fs::create_directories(scratch / "copies");
    write(scratch / "copies/parvel-1700000001.tar.gz", "someone else's");
    backend::LocalState record;
    record.copy_to = (scratch / "copies").string();
    ASSERT_FALSE(backend::save_local_state(config_dir(), record).is_error());
    // This archive is named for 1700000001, the name already taken in copies, so the copy fails
    // while the backup in backups is made.
    auto third
        = local_home::back_up_local_home(services, { .now_seconds = [] { return std::int64_t { 1700000001 }; } });
    ASSERT_FALSE(third.is_error());
    std::ifstream kept(scratch / "copies/parvel-1700000001.tar.gz");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "someone else's");
}

TEST_F(BackupFixture, OnlyTheTwoNewestArchivesRemain)
{
    write(data_dir() / "home/a", "1");
    // The three old archives get times base, base+1 min and base+2 min, so parvel-100 is the
    // oldest and parvel-102 the newest of them.
    auto const base = fs::file_time_type::clock::now() - std::chrono::hours(3);
    for (int i = 0; i < 3; ++i) {
        auto path = backups() / ("parvel-" + std::to_string(100 + i) + ".tar.gz");
        write(path, "old");
        fs::last_write_time(path, base + std::chrono::minutes(i));
    }
    // Older than every archive, but its name is not that of a backup, so pruning never considers
    // it.
    write(backups() / "parvel-x.zip", "not a backup");
    fs::last_write_time(backups() / "parvel-x.zip", base - std::chrono::hours(1));

    fs::path archive = ok("prefs", "local_server_backup").get<std::string>();
    std::set<std::string> left;
    for (auto const& entry : fs::directory_iterator(backups()))
        left.insert(entry.path().filename().string());
    // Worked through: of the new archive and parvel-100 to 102, the two newest stay (the new one
    // and parvel-102); parvel-100 and 101 are removed and the zip is left.
    EXPECT_EQ(left, (std::set<std::string> { archive.filename().string(), "parvel-102.tar.gz", "parvel-x.zip" }));
}

TEST_F(BackupFixture, TheArchiveJustMadeStaysWhenOthersLookNewer)
{
    write(data_dir() / "home/a", "1");
    // Copied in, or made before the clock was set back: later times than the next archive's.
    auto const later = fs::file_time_type::clock::now() + std::chrono::hours(3);
    for (int i = 0; i < 2; ++i) {
        auto path = backups() / ("parvel-" + std::to_string(100 + i) + ".tar.gz");
        write(path, "old");
        fs::last_write_time(path, later + std::chrono::minutes(i));
    }

    fs::path archive = ok("prefs", "local_server_backup").get<std::string>();
    EXPECT_TRUE(fs::is_regular_file(archive));
    std::set<std::string> left;
    for (auto const& entry : fs::directory_iterator(backups()))
        left.insert(entry.path().filename().string());
    // The new archive is kept although both others look newer; of those two only parvel-101, the
    // later, stays, so two archives remain in all.
    EXPECT_EQ(left, (std::set<std::string> { archive.filename().string(), "parvel-101.tar.gz" }));
}

namespace {

// Whether the archive reads to its end: every member's data whole and the gzip stream closed.
bool is_whole_archive(fs::path const& path)
{
    auto* reader = archive_read_new();
    archive_read_support_filter_gzip(reader);
    archive_read_support_format_tar(reader);
    // 16384 is libarchive's read block size; a file that cannot be opened counts as not whole.
    bool whole = archive_read_open_filename(reader, path.c_str(), 16384) == ARCHIVE_OK;
    archive_entry* entry = nullptr;
    int r = ARCHIVE_OK;
    while (whole && (r = archive_read_next_header(reader, &entry)) == ARCHIVE_OK) {
        char buffer[65536];
        la_ssize_t got;
        // Each member's data is drained; archive_read_data returns 0 at the member's end and a
        // negative value when the data is cut or corrupt, which makes the archive not whole.
        while ((got = archive_read_data(reader, buffer, sizeof buffer)) > 0) { }
        whole = got == 0;
    }
    // The header loop must end on ARCHIVE_EOF; an error reading a header, as in a cut gzip stream,
    // also makes it not whole.
    whole = whole && r == ARCHIVE_EOF;
    archive_read_free(reader);
    return whole;
}

std::set<std::string> names_in(fs::path const& folder)
{
    // Every entry, hidden ones included, so leftover partial files show up in the comparisons.
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

}

// The application killed while it writes a backup (here the process writing it): the cut archive
// never counts as a backup, so the next backup keeps the last whole one and lists only whole ones.
TEST_F(BackupFixture, ABackupKilledWhileWritingCostsNoWholeBackup)
{
    write(data_dir() / "home/a", "1");
    auto older
        = local_home::back_up_local_home(services, { .now_seconds = [] { return std::int64_t { 1700000000 }; } });
    ASSERT_FALSE(older.is_error()) << older.error().detail;
    // Set an hour back so the whole backup made later is the newer of the two in the listing.
    fs::last_write_time(older.value(), fs::file_time_type::clock::now() - std::chrono::hours(1));

    // Bytes gzip cannot shrink, so the archive takes a while to write.
    std::string big(48 * 1024 * 1024, '\0');
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= big.size(); i += 8) {
        auto word = random();
        std::memcpy(big.data() + i, &word, 8);
    }
    write(data_dir() / "home/big", big);
    big.clear();

    // A separate process writes a backup of the same data folder named for 1700000100, so it can
    // be killed in the middle; its stderr is thrown away.
    auto writer = support::Child::spawn({ .argv = { PARVEL_BACKUP_WRITER, data_dir().string(), "1700000100" },
        .stderr_spec = support::StdioMode::Null });
    ASSERT_FALSE(writer.is_error()) << writer.error().detail;
    auto const older_name = fs::path(older.value()).filename().string();
    // Writing has begun once any file other than the older archive has bytes in it; the error_code
    // form keeps a file that vanishes meanwhile from throwing.
    auto const writing = [&] {
        for (auto const& entry : fs::directory_iterator(backups())) {
            std::error_code error;
            if (entry.path().filename() != older_name && fs::file_size(entry.path(), error) > 0)
                return true;
        }
        return false;
    };
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!writing() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(writing());
    // SIGKILL gives the writer no chance to remove its partial file or finish the gzip stream.
    ASSERT_FALSE(writer.value().kill(SIGKILL).is_error());
    auto ended = writer.value().wait();
    ASSERT_FALSE(ended.is_error());
    // Ending by the signal proves the writer was still at work, so a cut file was really left
    // behind.
    ASSERT_EQ(ended.value().signal, SIGKILL) << "the writer was killed before it was done";

    // The home now holds 48 MB that gzip cannot shrink.
    auto const backed_up = call_within(std::chrono::seconds(120), "prefs", "local_server_backup");
    ASSERT_TRUE(backed_up.ok && backed_up.value.is_string()) << backed_up.value;
    fs::path whole = backed_up.value.get<std::string>();
    std::vector<fs::path> listed;
    for (auto const& file : local_home::backup_files(data_dir()))
        listed.push_back(file.path);
    // backup_files lists the new whole archive first, then the older one; the killed writer's file
    // is not listed.
    EXPECT_EQ(listed, (std::vector<fs::path> { whole, older.value() }));
    for (auto const& archive : listed) {
        SCOPED_TRACE(archive.string());
        EXPECT_TRUE(is_whole_archive(archive));
    }
    EXPECT_EQ(names_in(backups()), (std::set<std::string> { whole.filename().string(), older_name }))
        << "the killed backup's temporary file is gone";
}

// A backup clears what killed backups left in the backups folder and in copyTo, but never the file
// of a backup that is still writing (another process of the same person).
TEST_F(BackupFixture, LeftoversOfKilledBackupsGoButNotAFileStillBeingWritten)
{
    write(data_dir() / "home/a", "1");
    fs::create_directories(scratch / "copies");
    backend::LocalState record;
    record.copy_to = (scratch / "copies").string();
    ASSERT_FALSE(backend::save_local_state(config_dir(), record).is_error());

    // Both names have the form of a partial backup file; the first is left unlocked, as a killed
    // backup leaves it, and the second stays locked below.
    std::string const abandoned = ".parvel-backup-0123456789abcdef0123456789abcdef.partial";
    std::string const in_use = ".parvel-backup-fedcba9876543210fedcba9876543210.partial";
    std::vector<UniqueFd> writers;
    for (auto const& folder : { backups(), scratch / "copies" }) {
        write(folder / abandoned, "cut");
        write(folder / in_use, "being written");
        // The test holds an exclusive flock on this file for as long as writers lives, as a backup
        // still writing would; LOCK_NB makes the assertion fail rather than wait if the lock is
        // taken.
        writers.emplace_back(::open((folder / in_use).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::flock(writers.back().get(), LOCK_EX | LOCK_NB), 0);
        // A .partial file whose name lacks the backup prefix, which the cleanup must leave alone.
        write(folder / "unrelated.partial", "someone else's");
    }
    // A partial name is recognised for cleanup but never counted as a finished backup.
    EXPECT_TRUE(local_home::is_partial_backup_name(abandoned));
    EXPECT_FALSE(local_home::is_backup_file_name(abandoned)) << "never listed as a backup";

    fs::path archive = ok("prefs", "local_server_backup").get<std::string>();
    for (auto const& folder : { backups(), scratch / "copies" }) {
        SCOPED_TRACE(folder.string());
        // In both folders the abandoned file is gone, while the locked file and the unrelated one
        // remain beside the new archive.
        EXPECT_EQ(
            names_in(folder), (std::set<std::string> { archive.filename().string(), in_use, "unrelated.partial" }));
        EXPECT_TRUE(is_whole_archive(folder / archive.filename()));
    }
}

TEST_F(BackupFixture, ARunningHomeIsStartedAgainWhateverTheOutcome)
{
    struct Case {
        char const* name;
        std::function<void(fs::path const& data_dir)> arrange;
        bool succeeds;
        // nullopt: the case only checks that the backup failed, not its text.
        std::optional<std::string> text; // the failure's text, when the Part fixes one
    };
    Case const cases[] = {
        { "success", [](fs::path const&) {}, true, std::nullopt },
        { "backups is a file", [](fs::path const& data) { write(data / "backups", "x"); }, false, std::nullopt },
        { "home missing", [](fs::path const& data) { fs::remove_all(data / "home"); }, false, "备份没有完成" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case begins from an empty data folder and a zero count of restart requests.
        fs::remove_all(data_dir());
        connect_workers = 0;
        // The home runs before the backup, so the backup must stop it and ask for it to start
        // again.
        start_home();
        c.arrange(data_dir());
        auto answer = call("prefs", "local_server_backup");
        EXPECT_EQ(answer.ok, c.succeeds) << answer.value;
        if (c.text) {
            EXPECT_EQ(answer.value, *c.text);
        }
        // The restart shows only as the one request counted in connect_workers; the home port
        // stays empty and the phase stopped.
        EXPECT_FALSE(backend.running_home_port()) << "the home was stopped for the backup";
        EXPECT_EQ(state.phase(), "stopped");
        EXPECT_EQ(connect_workers, 1);
        // try_lock succeeding shows the backup released the connection gate on success and on
        // failure alike.
        ASSERT_TRUE(gate.try_lock()) << "the gate was given back";
        gate.unlock();
        // When the backups folder exists after a failure, the cut archive must not be left in it.
        if (!c.succeeds && fs::is_directory(backups())) {
            EXPECT_TRUE(fs::is_empty(backups())) << "a failed archive is removed";
        }
    }
}

TEST_F(BackupFixture, ABackupWhileAConnectFlowRunsIsRefusedAndChangesNothing)
{
    start_home();
    // Holding the connection gate stands for a connect flow under way.
    std::unique_lock held(gate);
    // The refusal comes before anything is stopped or written: the home keeps running, no backups
    // folder exists and no restart is requested.
    EXPECT_EQ(failure("prefs", "local_server_backup"), "正在设置");
    EXPECT_TRUE(backend.running_home_port());
    EXPECT_EQ(state.phase(), "running");
    EXPECT_FALSE(fs::exists(backups()));
    EXPECT_EQ(connect_workers, 0);
}

TEST_F(BackupFixture, BackupSettingsNeedAnExistingAbsoluteFolder)
{
    fs::create_directories(scratch / "copies");
    write(scratch / "a-file", "x");
    platform.page_listen("prefs", "local-server://status");
    struct Case {
        char const* name;
        Json copy_to;
        bool nightly;
        // The copy_to value expected in the record; an empty string means none is stored.
        std::optional<std::string> stored; // none: refused, the record unchanged
    };
    Case const cases[] = {
        { "folder", (scratch / "copies").string(), false, (scratch / "copies").string() },
        { "relative", "copies", true, std::nullopt },
        { "a file", (scratch / "a-file").string(), true, std::nullopt },
        { "missing", (scratch / "nowhere").string(), true, std::nullopt },
        { "absent clears", nullptr, true, "" },
    };
    // Counts the status events expected so far; each accepted setting pushes one and a refused one
    // pushes none.
    std::size_t announced = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = backend::load_local_state(config_dir(), data_dir());
        auto answer = call("prefs", "local_server_backups_set", { { "nightly", c.nightly }, { "copyTo", c.copy_to } });
        auto after = backend::load_local_state(config_dir(), data_dir());
        auto delivered = events("prefs").size();
        if (!c.stored) {
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(answer.value, "要选一个已有的文件夹");
            // A refused setting leaves the whole record as it was, the nightly switch sent with it
            // included.
            EXPECT_EQ(after, before);
            EXPECT_EQ(delivered, announced);
            continue;
        }
        EXPECT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(after.nightly, c.nightly);
        EXPECT_EQ(after.copy_to, c.stored->empty() ? std::nullopt : c.stored);
        EXPECT_EQ(delivered, ++announced) << "the status is pushed to the windows";
    }
}

namespace {

// The last status the windows were told by `local-server://status`; null when none was.
nlohmann::json last_status(std::vector<std::pair<std::string, nlohmann::json>> const& events)
{
    // Searched from the newest event back, so the most recent status wins.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (it->first == "local-server://status")
            return it->second;
    }
    return nullptr;
}

fs::path archive_named(std::int64_t seconds)
{
    // For example, 1700000100 gives parvel-1700000100.tar.gz.
    return "parvel-" + std::to_string(seconds) + ".tar.gz";
}

}

// The copy on another disk is what a person counts on: a copy that fails leaves the backup done,
// and the status says which copy failed, where and why, also after a restart, until a copy goes
// through.
TEST_F(BackupFixture, AFailedCopyLeavesTheBackupAndIsToldUntilACopyGoesThrough)
{
    using testing::HasSubstr;
    auto const copies = scratch / "copies";
    std::int64_t const failed_at = 1700000100;
    // One second later, so the second archive's name is free even where a file of the first
    // archive's name blocks the copy.
    std::int64_t const copied_at = failed_at + 1;
    struct Case {
        char const* name;
        std::function<void()> arrange; // makes the copy of the backup made at failed_at fail
        std::function<void()> repair;
        std::string reason;
        // Set for the permissions case: root writes into the folder whatever its bits, so that
        // case is skipped under an effective uid of 0.
        bool root_writes_anyway = false;
    };
    Case const cases[] = {
        { "folder removed after it was chosen", [&] { fs::remove_all(copies); },
            [&] { fs::create_directories(copies); }, "没有那个文件或目录" },
        { "a file in the folder's place",
            [&] {
                fs::remove_all(copies);
                write(copies, "not a folder");
            },
            [&] {
                fs::remove(copies);
                fs::create_directories(copies);
            },
            "不是目录" },
        // Someone's file stays; the next backup's name is free.
        { "a file of the archive's name already there",
            [&] { write(copies / archive_named(failed_at), "someone else's"); }, [] {}, "文件已存在" },
        { "a folder that cannot be written",
            [&] { fs::permissions(copies, fs::perms::owner_read | fs::perms::owner_exec); },
            [&] { fs::permissions(copies, fs::perms::owner_all); }, "权限不够", true },
    };
    write(data_dir() / "home/a", "1");
    platform.page_listen("prefs", "local-server://status");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.root_writes_anyway && ::geteuid() == 0)
            continue;
        fs::remove_all(copies);
        fs::remove_all(backups());
        fs::create_directories(copies);
        // copyTo is set through the command while the folder exists, so the record accepts it
        // before the case breaks it.
        ok("prefs", "local_server_backups_set", { { "nightly", false }, { "copyTo", copies.string() } });

        c.arrange();
        auto const told_before = events("prefs").size();
        // The backup itself succeeds and its archive is whole although the copy fails.
        auto made = local_home::back_up_local_home(services, { .now_seconds = [&] { return failed_at; } });
        ASSERT_FALSE(made.is_error()) << made.error().detail;
        EXPECT_EQ(fs::path(made.value()), backups() / archive_named(failed_at));
        EXPECT_TRUE(is_whole_archive(made.value()));

        auto const told = events("prefs");
        ASSERT_GT(told.size(), told_before) << "the backup told the windows";
        // The problem text names the copy folder, the archive's file name and the case's reason
        // text.
        auto const problem = last_status(told)["backups"]["problem"];
        ASSERT_TRUE(problem.is_string()) << problem;
        EXPECT_THAT(problem.get<std::string>(), HasSubstr(copies.string()));
        EXPECT_THAT(problem.get<std::string>(), HasSubstr(archive_named(failed_at).string()));
        EXPECT_THAT(problem.get<std::string>(), HasSubstr(c.reason));
        EXPECT_EQ(ok("prefs", "local_server_status")["backups"]["problem"], problem);
        // What a restarted application reads: nothing of this run's memory.
        local_home::State restarted;
        local_home::Services after_restart {
            .platform = platform,
            .state = restarted,
            .backend = backend,
            .app = app,
            .app_dirs = services.app_dirs,
            .hooks = recording_hooks(),
        };
        EXPECT_EQ(local_home::build_local_home_status(after_restart)["backups"]["problem"], problem);

        // Once the case is repaired, the next backup's copy goes through and the problem is
        // cleared both in the pushed status and in the status command's answer.
        c.repair();
        auto again = local_home::back_up_local_home(services, { .now_seconds = [&] { return copied_at; } });
        ASSERT_FALSE(again.is_error()) << again.error().detail;
        EXPECT_TRUE(is_whole_archive(copies / archive_named(copied_at)));
        EXPECT_EQ(last_status(events("prefs"))["backups"]["problem"], nullptr) << "the copy went through";
        EXPECT_EQ(ok("prefs", "local_server_status")["backups"]["problem"], nullptr);
    }
}

// The problem concerns the folder the copy was meant for: choosing another folder, or none,
// forgets it; saving the same folder again (the nightly switch) keeps it.
TEST_F(BackupFixture, AFailedCopyIsForgottenWhenTheCopyFolderChanges)
{
    auto const copies = scratch / "copies";
    auto const other = scratch / "other";
    fs::create_directories(other);
    write(data_dir() / "home/a", "1");
    struct Case {
        char const* name;
        std::vector<Json> folders_set; // copyTo values saved after the failed copy, in order
        bool kept;
    };
    Case const cases[] = {
        { "the same folder again", { copies.string() }, true },
        { "another folder", { other.string() }, false },
        { "none", { nullptr }, false },
        { "another folder and back", { other.string(), copies.string() }, false },
    };
    // Raised each case so every backup gets a name of its own.
    std::int64_t seconds = 1700000200;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(copies);
        fs::create_directories(copies);
        ok("prefs", "local_server_backups_set", { { "nightly", false }, { "copyTo", copies.string() } });
        ++seconds;
        // A file already in place under the archive's name makes the copy fail and the problem
        // appear.
        write(copies / archive_named(seconds), "someone else's");
        auto made = local_home::back_up_local_home(services, { .now_seconds = [seconds] { return seconds; } });
        ASSERT_FALSE(made.is_error()) << made.error().detail;
        ASSERT_TRUE(ok("prefs", "local_server_status")["backups"]["problem"].is_string());

        // Each save sets nightly to true, so the same folder saved again changes only the switch.
        for (auto const& folder : c.folders_set)
            ok("prefs", "local_server_backups_set", { { "nightly", true }, { "copyTo", folder } });
        // Forgetting is not undone: going to another folder and back still leaves no problem.
        EXPECT_EQ(ok("prefs", "local_server_status")["backups"]["problem"].is_string(), c.kept);
    }
}

// A second backup asked for while one runs is told so, not that a set-up runs, and touches
// nothing; once the first is done, backups are taken again.
TEST_F(BackupFixture, ASecondBackupWhileOneRunsIsRefusedWithItsOwnText)
{
    write(data_dir() / "home/a", "1");
    std::promise<void> entered;
    std::promise<void> go;
    auto const go_on = go.get_future().share();
    // The first backup names its archive once it runs, and waits there for the test.
    std::jthread first_backup([&] {
        auto made = local_home::back_up_local_home(services, { .now_seconds = [&] {
            entered.set_value();
            go_on.wait_for(std::chrono::seconds(30));
            return std::int64_t { 1700000300 };
        } });
        EXPECT_FALSE(made.is_error()) << made.error().detail;
    });
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

    // Refused with the text for a backup already running, not the one for a set-up.
    EXPECT_EQ(failure("prefs", "local_server_backup"), "上一次备份还没有结束，等它完成后再试。");
    // No backups folder exists yet: the refused backup wrote nothing, and the first is still held
    // before it writes.
    EXPECT_FALSE(fs::exists(backups())) << "the refused backup wrote nothing";

    go.set_value();
    first_backup.join();
    // Only the first backup's archive, named for 1700000300, is there; a backup asked for
    // afterwards is taken again.
    EXPECT_EQ(names_in(backups()), (std::set<std::string> { archive_named(1700000300).string() }));
    EXPECT_TRUE(ok("prefs", "local_server_backup").is_string());
}
