#include "backend/local_state.h"
#include "backup_fixture.h"
#include "local_home/local_backup.h"

namespace fs = std::filesystem;

TEST_F(BackupFixture, BackupIsAPrivateGzipTarOfTheHomeAndItsKeysWithAPrivateCopy)
{
    write(data_dir() / "home/notes.txt", "家");
    write(data_dir() / "home/chats/one.json", "{}");
    fs::create_symlink("notes.txt", data_dir() / "home/latest");
    write(data_dir() / "owner-key", std::string(64, 'a'));
    write(data_dir() / "model.env", "OPENAI_API_KEY=k\n");
    write(data_dir() / "backend.log", "not part of a backup\n");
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
    EXPECT_EQ(connect_workers, 0) << "a home that was not running stays stopped";
}

TEST_F(BackupFixture, WithoutKeysOnlyTheHomeIsArchived)
{
    write(data_dir() / "home/a", "1");
    fs::create_directories(data_dir() / "model.env"); // a folder of that name is not a key file
    fs::path archive = ok("prefs", "local_server_backup").get<std::string>();
    EXPECT_EQ(members_of(archive), (std::map<std::string, std::string> { { "home/", "" }, { "home/a", "1" } }));
}

TEST_F(BackupFixture, TwoBackupsInOneSecondLeaveTheFirstAlone)
{
    write(data_dir() / "home/a", "first");
    auto now = [] { return std::int64_t { 1700000000 }; };
    auto first = local_home::back_up_local_home(services, { .now_seconds = now });
    ASSERT_FALSE(first.is_error()) << first.error().detail;
    write(data_dir() / "home/a", "second");
    auto second = local_home::back_up_local_home(services, { .now_seconds = now });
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
    auto third
        = local_home::back_up_local_home(services, { .now_seconds = [] { return std::int64_t { 1700000001 }; } });
    ASSERT_FALSE(third.is_error());
    std::ifstream kept(scratch / "copies/parvel-1700000001.tar.gz");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "someone else's");
}

TEST_F(BackupFixture, OnlyTheTwoNewestArchivesRemain)
{
    write(data_dir() / "home/a", "1");
    auto const base = fs::file_time_type::clock::now() - std::chrono::hours(3);
    for (int i = 0; i < 3; ++i) {
        auto path = backups() / ("parvel-" + std::to_string(100 + i) + ".tar.gz");
        write(path, "old");
        fs::last_write_time(path, base + std::chrono::minutes(i));
    }
    write(backups() / "parvel-x.zip", "not a backup");
    fs::last_write_time(backups() / "parvel-x.zip", base - std::chrono::hours(1));

    fs::path archive = ok("prefs", "local_server_backup").get<std::string>();
    std::set<std::string> left;
    for (auto const& entry : fs::directory_iterator(backups()))
        left.insert(entry.path().filename().string());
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
    EXPECT_EQ(left, (std::set<std::string> { archive.filename().string(), "parvel-101.tar.gz" }));
}

TEST_F(BackupFixture, ARunningHomeIsStartedAgainWhateverTheOutcome)
{
    struct Case {
        char const* name;
        std::function<void(fs::path const& data_dir)> arrange;
        bool succeeds;
        std::optional<std::string> text; // the failure's text, when the Part fixes one
    };
    Case const cases[] = {
        { "success", [](fs::path const&) {}, true, std::nullopt },
        { "backups is a file", [](fs::path const& data) { write(data / "backups", "x"); }, false, std::nullopt },
        { "home missing", [](fs::path const& data) { fs::remove_all(data / "home"); }, false, "备份没有完成" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_dir());
        connect_workers = 0;
        start_home();
        c.arrange(data_dir());
        auto answer = call("prefs", "local_server_backup");
        EXPECT_EQ(answer.ok, c.succeeds) << answer.value;
        if (c.text) {
            EXPECT_EQ(answer.value, *c.text);
        }
        EXPECT_FALSE(backend.running_home_port()) << "the home was stopped for the backup";
        EXPECT_EQ(state.phase(), "stopped");
        EXPECT_EQ(connect_workers, 1);
        ASSERT_TRUE(gate.try_lock()) << "the gate was given back";
        gate.unlock();
        if (!c.succeeds && fs::is_directory(backups())) {
            EXPECT_TRUE(fs::is_empty(backups())) << "a failed archive is removed";
        }
    }
}

TEST_F(BackupFixture, ABackupWhileAConnectFlowRunsIsRefusedAndChangesNothing)
{
    start_home();
    std::unique_lock held(gate);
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
        std::optional<std::string> stored; // none: refused, the record unchanged
    };
    Case const cases[] = {
        { "folder", (scratch / "copies").string(), false, (scratch / "copies").string() },
        { "relative", "copies", true, std::nullopt },
        { "a file", (scratch / "a-file").string(), true, std::nullopt },
        { "missing", (scratch / "nowhere").string(), true, std::nullopt },
        { "absent clears", nullptr, true, "" },
    };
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
