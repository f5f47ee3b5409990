/*
 * Drives the local home's restore command through the page bridge: which files may reach the
 * confirmation dialog, which answers from the restore program count as restored, how a running
 * home is stopped and started again, and when a restore is refused. The fixture writes a real
 * tar.gz backup into the backups folder. It answers every confirm dialog with its `confirm` flag,
 * so each test decides how far a restore gets. A last test reads one JSON line from a pipe against
 * a byte limit.
 */
#include "backend/local_state.h"
#include "backup_fixture.h"
#include "local_home/backup_archive.h"
#include "local_home/local_restore.h"

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Counts confirm dialogs among all recorded dialogs; the record only grows, so tests compare the
// count before and after a call.
std::size_t confirmations(platform::HeadlessPlatform const& platform)
{
    std::size_t count = 0;
    for (auto const& record : platform.dialogs())
        count += std::holds_alternative<platform::ConfirmDialog>(record.dialog) ? 1 : 0;
    return count;
}

}

class RestoreTest : public BackupFixture {
protected:
    RestoreTest()
    {
        // A real backup: the runtime restores what it is given.
        write(scratch / "saved/home/saved.txt", "saved");
        fs::create_directories(backups());
        // O_EXCL makes the open fail if the archive already exists, so this needs a backups folder
        // without that file; mode 0600 leaves it readable only by its owner.
        int fd = ::open(archive().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        // The archive holds only the "home" entry of scratch/saved.
        EXPECT_FALSE(local_home::write_tar_gz(fd, scratch / "saved", { "home" }).is_error());
        ::close(fd);
        // The answerer reads `confirm` when each dialog appears, so a test can change it before
        // calling.
        platform.set_dialog_answerer(
            [this](auto const&) { return platform::HeadlessPlatform::DialogAnswer { .confirmed = confirm }; });
    }

    // The look-alike and wrong-ending cases copy this name pattern.
    fs::path archive() const { return backups() / "parvel-1700000000.tar.gz"; }

    // Replaces the runtime's whole control with one "desktop-home-restore" section, so each call
    // fully sets how the restore program behaves.
    void set_restore(Json section) const { runtime.set_control({ { "desktop-home-restore", std::move(section) } }); }

    bool confirm = true;
};

TEST_F(RestoreTest, OnlyOwnBackupsReachTheDialog)
{
    fs::create_directories(scratch / "elsewhere");
    fs::create_symlink(archive(), scratch / "elsewhere/link.tar.gz");
    write(scratch / "elsewhere/parvel-1700000000.tar.gz", "look-alike");
    write(backups() / "parvel-1700000000.zip", "wrong ending");
    fs::create_directories(scratch / "copies");
    write(scratch / "copies/parvel-1700000001.tar.gz", "a copy");
    // With confirm false, a file that passes every check ends as a cancelled restore, so "已取消恢复"
    // marks reaching the dialog without running anything.
    confirm = false;

    struct Case {
        char const* name;
        fs::path file;
        bool copy_to_set;
        char const* expected;
    };
    // A link or a ".." path that resolves into backups is accepted. A same-named file elsewhere,
    // or a wrong ending, is refused. A missing file gets its own answer. The copy-to folder is
    // accepted only while the saved local state names it.
    Case const cases[] = {
        { "in backups", archive(), false, "已取消恢复" },
        { "a link elsewhere into backups", scratch / "elsewhere/link.tar.gz", false, "已取消恢复" },
        { "through ..", backups() / "../backups/parvel-1700000000.tar.gz", false, "已取消恢复" },
        { "a look-alike elsewhere", scratch / "elsewhere/parvel-1700000000.tar.gz", false, "只能从这里的备份恢复" },
        { "a wrong name in backups", backups() / "parvel-1700000000.zip", false, "只能从这里的备份恢复" },
        { "missing", backups() / "parvel-1.tar.gz", false, "没有这份备份" },
        { "in copyTo, set", scratch / "copies/parvel-1700000001.tar.gz", true, "已取消恢复" },
        { "in copyTo, not set", scratch / "copies/parvel-1700000001.tar.gz", false, "只能从这里的备份恢复" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        backend::LocalState record;
        if (c.copy_to_set)
            record.copy_to = (scratch / "copies").string();
        // The local state is saved before each call, so each case sees only its own copy_to
        // setting.
        ASSERT_FALSE(backend::save_local_state(config_dir(), record).is_error());
        auto shown = confirmations(platform);
        EXPECT_EQ(failure("prefs", "local_server_restore", { { "file", c.file.string() } }), c.expected);
        // Only the cancelled cases opened a dialog; all others are refused before it.
        bool reached_dialog = std::string_view(c.expected) == "已取消恢复";
        EXPECT_EQ(confirmations(platform), shown + (reached_dialog ? 1 : 0));
    }
    // front() is the dialog from the first case, the archive in backups.
    auto const records = platform.dialogs();
    ASSERT_FALSE(records.empty());
    auto const& dialog = std::get<platform::ConfirmDialog>(records.front().dialog);
    EXPECT_EQ(dialog.title, "恢复这份家的备份");
    EXPECT_EQ(dialog.message,
        "恢复聊天、设置等家数据；备份中的额外文件另存保留，供你找回。当前家数据会在旁边保留。\n\n恢复后，已连接的电脑需"
        "要重新配对。");
    EXPECT_EQ(dialog.confirm_label, "确认恢复");
    EXPECT_EQ(dialog.parent, "prefs") << "the question belongs to the window that asked";
    EXPECT_TRUE(runtime.events_now("start", "desktop-home-restore").empty()) << "nothing ran";
    EXPECT_EQ(connect_workers, 0);
}

TEST_F(RestoreTest, OnlyOkTrueWithExitZeroCountsAsRestored)
{
    struct Case {
        char const* name;
        Json section;
        char const* expected; // empty: restored
    };
    // Only the empty section counts as restored. An extra field in the reply, ok false, or a
    // nonzero exit code gives the unfinished answer. No output, non-JSON, a line past the limit,
    // or a hang gives the no-valid-result answer.
    Case const cases[] = {
        { "ok", Json::object(), "" },
        { "ok with more", { { "reply", { { "ok", true }, { "more", 1 } } } },
            "恢复未完成，请检查备份和本机服务状态后重试；本机界面不会删除原来的家" },
        { "ok false", { { "reply", { { "ok", false } } }, { "exit_code", 0 } },
            "恢复未完成，请检查备份和本机服务状态后重试；本机界面不会删除原来的家" },
        { "ok but exit 1", { { "reply", { { "ok", true } } }, { "exit_code", 1 } },
            "恢复未完成，请检查备份和本机服务状态后重试；本机界面不会删除原来的家" },
        { "silent", { { "silent", true } }, "恢复程序没有给出有效结果；请检查当前服务状态后重试" },
        { "not JSON", { { "raw", "ok\n" } }, "恢复程序没有给出有效结果；请检查当前服务状态后重试" },
        { "line too long", { { "raw", std::string(9000, ' ') + "{\"ok\":true}\n" } },
            "恢复程序没有给出有效结果；请检查当前服务状态后重试" },
        { "hangs past its time limit", { { "hang", true } }, "恢复程序没有给出有效结果；请检查当前服务状态后重试" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the hanging program meets the short limit; a slow machine must not turn the others into hangs.
        services.program_limits.restore
            = c.section.contains("hang") ? std::chrono::milliseconds(1500) : std::chrono::seconds(60);
        set_restore(c.section);
        connect_workers = 0;
        // Each case starts from phase "off" and must end "stopped"; connect_workers counts starts
        // made through the fixture's starter, which does nothing else.
        state.set_phase("off");
        auto answer = call("prefs", "local_server_restore", { { "file", archive().string() } });
        // An empty expected string marks a restored case.
        bool const restored = !*c.expected;
        EXPECT_EQ(answer.ok, restored) << answer.value;
        if (!restored) {
            EXPECT_EQ(answer.value, c.expected);
        }
        EXPECT_EQ(connect_workers, restored ? 1 : 0) << "a stopped home starts only after a restore";
        EXPECT_EQ(state.phase(), "stopped");
    }

    // The program ran in the data folder, with the archive's real path and a cleared environment.
    auto starts = runtime.events_now("start", "desktop-home-restore");
    ASSERT_FALSE(starts.empty());
    // The first start carries the program, the section name, the data folder and the canonical
    // archive path rather than the one the page sent.
    EXPECT_EQ(starts[0]["argv"],
        (Json { runtime.program().string(), "desktop-home-restore", "--data-dir", data_dir().string(), "--archive",
            fs::canonical(archive()).string() }));
    EXPECT_EQ(fs::path(starts[0].value("cwd", "")), fs::canonical(data_dir()));
    // Signal 0 only checks whether the pid still exists, so a failing kill means the process is
    // gone.
    for (auto const& start : starts)
        EXPECT_NE(::kill(start.value("pid", 0), 0), 0) << "every restore program was reaped";
    // try_to_lock succeeds only if no restore still holds the gate.
    EXPECT_TRUE(std::unique_lock(gate, std::try_to_lock).owns_lock()) << "the exclusion was given back";
    for (auto const& event : runtime.transcript())
        EXPECT_NE(event.value("event", ""), "violation") << event.dump();
}

TEST_F(RestoreTest, ARunningHomeIsStoppedRestoredAndStartedAgain)
{
    // Runs with a working restore and with exit code 3. Either way the home ran before, so it is
    // started again; old.txt appears only after a success.
    for (bool restore_works : { true, false }) {
        SCOPED_TRACE(restore_works ? "restored" : "restore failed");
        set_restore(restore_works ? Json::object() : Json { { "exit_code", 3 } });
        connect_workers = 0;
        fs::remove_all(data_dir());
        start_home();
        write(data_dir() / "home/current.txt", "now");
        // A real archive of an older home.
        fs::create_directories(backups());
        write(scratch / "old/home/old.txt", "before");
        int fd = ::open(archive().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_FALSE(local_home::write_tar_gz(fd, scratch / "old", { "home" }).is_error());
        ::close(fd);

        auto answer = call("prefs", "local_server_restore", { { "file", archive().string() } });
        EXPECT_EQ(answer.ok, restore_works) << answer.value;
        // The starter only counts, so after the call no home runs even though one was started
        // again.
        EXPECT_FALSE(backend.running_home_port());
        EXPECT_EQ(connect_workers, 1) << "it ran before, so it starts again";
        EXPECT_EQ(fs::exists(data_dir() / "home/old.txt"), restore_works);
        backend.stop_home();
    }
}

TEST_F(RestoreTest, ASecondRestoreWhileOneRunsIsRefused)
{
    // An empty answerer leaves the dialog open until answer_dialog is called.
    platform.set_dialog_answerer({}); // the first restore waits in its dialog
    // page_invoke returns before the answer, so the first restore stays pending while the second
    // is made.
    auto first = platform.page_invoke("prefs", "local_server_restore", { { "file", archive().string() } });
    ASSERT_TRUE(platform.pump_until([&] { return confirmations(platform) == 1; }));
    EXPECT_EQ(failure("prefs", "local_server_restore", { { "file", archive().string() } }), "正在设置");
    ASSERT_TRUE(platform.answer_dialog({ .confirmed = false }));
    ASSERT_TRUE(platform.pump_until([&] { return first->done; }));
    EXPECT_EQ(first->value, "已取消恢复");
    // restore_busy is cleared once the first restore has finished.
    EXPECT_FALSE(state.restore_busy);
}

TEST_F(RestoreTest, ARestoreWhileAConnectFlowRunsIsRefusedBeforeTheHomeIsStopped)
{
    start_home();
    // Holding the gate stands in for a running connect flow. The restore must be refused while the
    // home keeps running and no program starts.
    std::unique_lock held(gate);
    EXPECT_EQ(failure("prefs", "local_server_restore", { { "file", archive().string() } }), "正在设置");
    EXPECT_TRUE(backend.running_home_port());
    EXPECT_TRUE(runtime.events_now("start", "desktop-home-restore").empty());
}

TEST(ReadJsonLine, TakesOneLineUpToTheLimit)
{
    struct Case {
        char const* name;
        std::string bytes;
        std::optional<nlohmann::json> expected;
    };
    // 8189 characters plus two quotes and the line feed make 8192 bytes; the "one over" case makes
    // 8193.
    std::string exact = "\"" + std::string(8189, 'a') + "\"\n"; // 8192 bytes with its line feed
    Case const cases[] = {
        { "object", "{\"ok\":true}\n{\"later\":1}\n", nlohmann::json { { "ok", true } } },
        { "exactly the limit", exact, nlohmann::json(std::string(8189, 'a')) },
        { "one over", "\"" + std::string(8190, 'a') + "\"\n", std::nullopt },
        { "no line feed", "{\"ok\":true}", std::nullopt },
        { "not JSON", "ok\n", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        // Writes on its own thread so the reader runs while the bytes arrive; closing the write
        // end gives end of file, which ends the no-line-feed case.
        std::thread writer([fd = fds[1], bytes = c.bytes] {
            (void)::write(fd, bytes.data(), bytes.size());
            ::close(fd);
        });
        // The first case shows that only the first line is taken and the rest is left unread.
        EXPECT_EQ(local_home::read_json_line(fds[0], 8192), c.expected);
        writer.join();
        ::close(fds[0]);
    }
}
