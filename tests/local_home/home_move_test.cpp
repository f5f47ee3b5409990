/*
 * Tests the home move: reading the runtime's answer from its output, importing a move package into
 * the home, and exporting the home into one. The fixture fixes the clock, records each publication
 * withdrawal, and answers dialogs from its own members while noting whether the lifecycle gate was
 * free. Each worker runs on a thread of its own while the test thread pumps the headless platform.
 * Tests then read back the dialogs shown, the saved local state, the files under the data
 * directory and the start events the runtime logged. Tests that loop over cases on one fixture
 * reset the data directory and count only the dialogs and starts added since the case began.
 */
#include "backend/local_state.h"
#include "backend/server_list.h"
#include "backup_fixture.h"
#include "local_home/home_move.h"
#include "local_home/home_move_cli.h"
#include "local_home/texts.h"
#include "support/test_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace fs = std::filesystem;
using platform::HeadlessPlatform;

namespace {

// Fixed clock value for every worker; in whole seconds it is 1'700'000'000'123 / 1000 =
// 1700000000, which is why the set-aside folder and the suggested export name end in that number.
constexpr std::uint64_t now_ms = 1'700'000'000'123;

}

// Feeds each output through a real pipe and checks which answer read_last_json_line and
// move_answer pick: blank and non-JSON lines are skipped, a later JSON line overrides an earlier
// one, and in these cases an object whose ok is exactly true is the success.
TEST(MoveAnswer, TheLastJsonLineDecides)
{
    struct Case {
        char const* name;
        std::string output;
        // Otherwise the exact user text that move_answer must return.
        char const* failure; // empty: the answer is success
    };
    // The over-long case depends on the 64-byte limit passed below: its error line is over 100
    // bytes, so it is dropped and the earlier ok line decides. In the malformed case the stray
    // 0xFF byte must come back as U+FFFD, whose UTF-8 bytes are EF BF BD.
    Case const cases[] = {
        { "log lines, then ok", "正在解包……\n还有一行\n{\"ok\":true}\n", "" },
        { "ok, then log lines", "{\"ok\":true}\n收尾\n\n   \n", "" },
        { "carriage returns, no last line feed", "log\r\n{\"ok\":true}\r", "" },
        { "ok is not exactly true", "{\"ok\":1}\n", "没有完成" },
        { "ok false without error", "{\"ok\":false}\n", "没有完成" },
        { "the runtime's error", "{\"error\":\"这不是有效的搬家包\",\"ok\":false}\n", "这不是有效的搬家包" },
        { "an error that is not text", "{\"error\":3,\"ok\":false}\n", "没有完成" },
        { "a later line wins", "{\"ok\":true}\n{\"error\":\"后来失败\"}\n", "后来失败" },
        { "a bare value is an answer too", "{\"ok\":true}\n42\n", "没有完成" },
        { "malformed UTF-8 is replaced", "{\"error\":\"坏\xff\"}\n", "坏\xef\xbf\xbd" },
        { "log lines only", "正在解包……\n{ 不是 JSON\n", "后端没有给出结果" },
        { "nothing", "", "后端没有给出结果" },
        { "an over-long line does not count", "{\"ok\":true}\n{\"error\":\"" + std::string(100, 'x') + "\"}\n", "" },
    };
    for (auto const& c : cases) {
        // One byte per write makes the reader build lines from many short reads, including a CR LF
        // pair split across two reads.
        for (bool byte_by_byte : { false, true }) {
            SCOPED_TRACE(std::string(c.name) + (byte_by_byte ? ", byte by byte" : ""));
            int fds[2];
            // O_CLOEXEC keeps both pipe ends out of any child process started in the meantime.
            ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
            // The writer closes its end when done so the reader sees end of file instead of
            // waiting out the deadline.
            std::thread writer([fd = fds[1], output = c.output, byte_by_byte] {
                if (byte_by_byte) {
                    for (char byte : output)
                        (void)::write(fd, &byte, 1);
                } else {
                    (void)::write(fd, output.data(), output.size());
                }
                ::close(fd);
            });
            // A ten-second deadline, and 64 as the longest line that can still count.
            auto last = local_home::read_last_json_line(
                fds[0], std::chrono::steady_clock::now() + std::chrono::seconds(10), 64);
            writer.join();
            ::close(fds[0]);
            // Reading succeeds even when no JSON line was found; the no-answer case only shows up
            // as move_answer's error text.
            ASSERT_FALSE(last.is_error());
            auto answer = local_home::move_answer(last.value());
            std::string const expected = c.failure;
            if (expected.empty()) {
                ASSERT_FALSE(answer.is_error()) << answer.error().user_text;
                EXPECT_EQ(answer.value().at("ok"), true);
            } else {
                ASSERT_TRUE(answer.is_error());
                EXPECT_EQ(answer.error().user_text, expected);
            }
        }
    }
}

// The move workers on the headless platform and the stand-in runtime: the user's answers come
// from the members below, the dialogs shown are read back from the platform.
class MoveFixture : public BackupFixture {
protected:
    using DialogAnswer = HeadlessPlatform::DialogAnswer;

    // Wires the fixture's observers into services and the platform before any worker runs.
    MoveFixture()
    {
        // A fixed clock makes the set-aside folder name and the suggested file name predictable.
        services.clock.now_ms = [] { return now_ms; };
        // Records the public address still saved at the moment of withdrawal, and whether someone
        // held the gate then; a successful try_lock means it was free, so it is released at once.
        services.hooks.withdraw_publication = [this] {
            auto const state = backend::load_local_state(config_dir(), data_dir());
            withdrawals.push_back({ state.public_url.value_or(""), !gate.try_lock() });
            if (!withdrawals.back().gate_held)
                gate.unlock();
        };
        // File dialogs get chosen, or no answer at all when answer_file_dialogs is false, which
        // leaves the dialog pending; confirm dialogs get confirm and log whether the gate was
        // free; message dialogs get an empty answer.
        platform.set_dialog_answerer(
            [this](HeadlessPlatform::DialogRecord const& record) -> std::optional<DialogAnswer> {
                if (std::holds_alternative<platform::FileDialog>(record.dialog)) {
                    if (!answer_file_dialogs)
                        return std::nullopt;
                    return DialogAnswer { .path = chosen };
                }
                if (std::holds_alternative<platform::ConfirmDialog>(record.dialog)) {
                    gate_free_at_question.push_back(gate.try_lock());
                    if (gate_free_at_question.back())
                        gate.unlock();
                    return DialogAnswer { .confirmed = confirm };
                }
                return DialogAnswer {};
            });
    }

    // Runs a worker as the menu does, on a thread of its own, and plays the main thread until it
    // has ended.
    void run_worker(void (*body)(local_home::Services&), local_home::Services* on = nullptr)
    {
        // Defaults to the fixture's services; a test passes its own to run with another app
        // context.
        auto* target = on ? on : &services;
        std::atomic<bool> done { false };
        std::thread worker([&] {
            body(*target);
            done = true;
        });
        // The dialogs the worker shows are handled through this pumping on the test thread; it
        // gives up after 30 seconds.
        bool ended = platform.pump_until([&] { return done.load(); }, std::chrono::seconds(30));
        // Joined before ASSERT_TRUE, whose failure returns from this function, so the thread never
        // outlives done and target.
        worker.join();
        ASSERT_TRUE(ended);
    }

    // Collects, in the order shown, every recorded dialog holding this one alternative of the
    // dialog variant; tests pick from it with at(0) or back().
    template<typename Dialog> std::vector<Dialog> shown() const
    {
        std::vector<Dialog> found;
        for (auto const& record : platform.dialogs())
            if (auto const* dialog = std::get_if<Dialog>(&record.dialog))
                found.push_back(*dialog);
        return found;
    }

    // Every dialog's title (or the file dialog's kind) in order.
    std::vector<std::string> dialog_titles() const
    {
        // File dialogs carry no title, so they appear as "save file" or "open file"; tests compare
        // whole sequences of these.
        std::vector<std::string> titles;
        for (auto const& record : platform.dialogs()) {
            std::visit(
                [&](auto const& dialog) {
                    using Dialog = std::decay_t<decltype(dialog)>;
                    if constexpr (std::is_same_v<Dialog, platform::FileDialog>)
                        titles.push_back(
                            dialog.kind == platform::FileDialog::Kind::SaveFile ? "save file" : "open file");
                    else
                        titles.push_back(dialog.title);
                },
                record.dialog);
        }
        return titles;
    }

    // A move package as the runtime makes them: a gzip tar of a home.
    fs::path make_package()
    {
        // The package holds the marker .parvel/home-instance-id and one chat file, so a finished
        // import shows as chats.txt appearing in the home.
        auto const source = scratch / "package-home";
        write(source / ".parvel/home-instance-id", "moved-home");
        write(source / "chats.txt", "聊天");
        auto const package = scratch / "packages/parvel-home-1.tar.gz";
        fs::create_directories(package.parent_path());
        // With -C source and ".", members are stored under ./ names, the form the export test
        // looks for with members_of.
        auto command = "tar -czf '" + package.string() + "' -C '" + source.string() + "' .";
        // A failing tar is reported, but the path is still returned.
        EXPECT_EQ(std::system(command.c_str()), 0);
        return package;
    }

    // A failed save is a fatal failure inside this helper only; the calling test keeps running.
    void save_record(backend::LocalState const& record) const
    {
        ASSERT_FALSE(backend::save_local_state(config_dir(), record).is_error());
    }
    // Loads from disk on each call, so comparisons see what the worker wrote.
    backend::LocalState record() const { return backend::load_local_state(config_dir(), data_dir()); }

    // Fails on every event the runtime logged with "violation" as its event; tests call it once
    // they are done.
    void expect_no_violations() const
    {
        for (auto const& event : runtime.transcript())
            EXPECT_NE(event.value("event", ""), "violation") << event.dump();
    }

    // One call of the withdraw_publication hook: the public address recorded at that time, and
    // whether the gate was held.
    struct Withdrawal {
        std::string public_url;
        bool gate_held;
    };

    // Passed to every file dialog as its path; an empty optional answers with no path.
    std::optional<fs::path> chosen;
    bool answer_file_dialogs = true;
    bool confirm = true;
    // One entry per confirm dialog, true when the gate was free while the question was open.
    std::vector<bool> gate_free_at_question;
    // Filled by the withdraw hook; a looping test clears it between cases.
    std::vector<Withdrawal> withdrawals;
};

class MoveInTest : public MoveFixture {
protected:
    // Every import test starts with a valid package chosen; tests that want another file or place
    // overwrite chosen.
    MoveInTest() { chosen = make_package(); }
};

TEST_F(MoveInTest, ImportsIntoAnEmptyHomeAndStartsIt)
{
    open_window("welcome");
    // A held, erased record with an owner: the import must clear the hold and the erased marker
    // and keep the owner fields.
    backend::LocalState before;
    before.held = true;
    before.held_until = 5;
    before.erased = "/somewhere/erased-1";
    before.owner_name = "Ada";
    save_record(before);

    run_worker(local_home::import_move_package);

    EXPECT_EQ(dialog_titles(), (std::vector<std::string> { "open file", "导入好了" }));
    auto const file = shown<platform::FileDialog>().at(0);
    ASSERT_TRUE(file.filter);
    EXPECT_EQ(file.filter->name, "Parvel 搬家包");
    EXPECT_EQ(file.filter->extensions, (std::vector<std::string> { "tar.gz" }));
    auto const done = shown<platform::MessageDialog>().at(0);
    EXPECT_EQ(done.kind, platform::MessageKind::Info);
    EXPECT_EQ(done.message,
        "聊天、记忆、agent 和成员都搬过来了。手机、AI 应用要重新连；模型在「工作区 → 模型连接…」重新填。");

    // Expected afterwards: the same record, now installed and set to run, with the hold, its end
    // time and the erased marker gone.
    auto after = before;
    after.installed = true;
    after.run = true;
    after.held = false;
    after.held_until.reset();
    after.erased.reset();
    EXPECT_EQ(record(), after);
    EXPECT_TRUE(fs::exists(data_dir() / "home/chats.txt"));
    // The worker hands over to exactly one connect worker instead of starting the home itself,
    // which is why the phase stays stopped.
    EXPECT_EQ(connect_workers, 1);
    EXPECT_FALSE(platform.window("welcome")->visible);
    EXPECT_EQ(state.phase(), "stopped") << "the connect worker takes it from here";

    auto starts = runtime.events_now("start", "home-import");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["argv"], (Json { runtime.program().string(), "home-import", chosen->string() }));
    // canonical resolves any symlink in the data directory's path, so the logged working directory
    // compares equal to the home folder.
    EXPECT_EQ(fs::path(starts[0].value("cwd", "")), fs::canonical(data_dir() / "home"));
    expect_no_violations();
}

TEST_F(MoveInTest, APackageInsideTheHomeIsRefused)
{
    write(data_dir() / "home/chats.txt", "这里的");
    auto const inside = data_dir() / "home/parvel-home-1.tar.gz";
    // Puts a copy of the package into the home folder itself and chooses that copy.
    fs::copy_file(*chosen, inside);
    chosen = inside;

    run_worker(local_home::import_move_package);

    EXPECT_EQ(dialog_titles(), (std::vector<std::string> { "open file", "导入没有完成" }));
    auto const refused = shown<platform::MessageDialog>().at(0);
    EXPECT_EQ(refused.message, "搬家包不能放在家的文件夹里，请选一个家以外的位置。");
    EXPECT_EQ(refused.kind, platform::MessageKind::Error);
    // The refusal comes before any runtime start, and the chosen file is left in place.
    EXPECT_TRUE(runtime.events_now("start", "home-import").empty());
    EXPECT_TRUE(fs::exists(inside));
    EXPECT_EQ(read_file(data_dir() / "home/chats.txt"), "这里的");
    EXPECT_EQ(connect_workers, 0);
}

TEST_F(MoveInTest, AHomeWithDataIsReplacedOnlyWhenTheUserSaysSo)
{
    struct Case {
        char const* name;
        bool replace;
        bool held;
        std::optional<std::uint64_t> held_until;
        int connect_workers;
    };
    // After a declined import the home starts only if it should run anyway: set to run, or held
    // with its hold already over (now_ms - 1), gives one connect worker; held with no end or with
    // an end 60 s ahead gives none. A replaced home is started even though it was held.
    Case const cases[] = {
        { "declined, set to run", false, false, std::nullopt, 1 },
        { "declined, held", false, true, std::nullopt, 0 },
        { "declined, hold over", false, true, now_ms - 1, 1 },
        { "declined, hold not over", false, true, now_ms + 60'000, 0 },
        { "replaced", true, true, std::nullopt, 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh home holding only old.txt, with its own record.
        fs::remove_all(data_dir());
        write(data_dir() / "home/old.txt", "the old home");
        backend::LocalState before;
        before.installed = true;
        before.run = true;
        before.held = c.held;
        before.held_until = c.held_until;
        save_record(before);
        confirm = c.replace;
        connect_workers = 0;
        // Dialogs and starts accumulate across cases, so only those after these counts belong to
        // this case.
        auto const seen = platform.dialogs().size();
        auto const runs = runtime.events_now("start", "home-import").size();

        run_worker(local_home::import_move_package);

        auto titles = dialog_titles();
        titles.erase(titles.begin(), titles.begin() + static_cast<std::ptrdiff_t>(seen));
        auto expected = std::vector<std::string> { "open file", "导入搬家包" };
        if (c.replace)
            expected.push_back("导入好了");
        EXPECT_EQ(titles, expected);
        auto const question = shown<platform::ConfirmDialog>().back();
        EXPECT_EQ(question.message, "这台电脑上的家里已经有数据。要用搬家包替换吗？原来的会挪到旁边留着，不删。");
        EXPECT_EQ(question.confirm_label, "替换");
        EXPECT_TRUE(gate_free_at_question.back()) << "the exclusion is not held across the question";
        EXPECT_EQ(connect_workers, c.connect_workers);
        EXPECT_EQ(fs::exists(data_dir() / "home/chats.txt"), c.replace);
        EXPECT_EQ(fs::exists(data_dir() / "home/old.txt"), !c.replace) << "replaced data moves aside";

        auto starts = runtime.events_now("start", "home-import");
        // A decline adds one start and a replace adds two, the last of which carries --replace.
        ASSERT_EQ(starts.size(), runs + (c.replace ? 2 : 1));
        if (c.replace) {
            EXPECT_EQ(starts.back()["argv"],
                (Json { runtime.program().string(), "home-import", chosen->string(), "--replace" }));
        } else {
            EXPECT_EQ(record(), before) << "a declined import changes no record";
        }
    }
    expect_no_violations();
}

// Quitting while the replace question is open: nobody said "keep" or "replace", so the import
// replaces nothing and, as the exit stops the home anyway, starts nothing again.
TEST_F(MoveInTest, AReplaceQuestionTheExitEndsNeitherReplacesNorStartsTheHome)
{
    write(data_dir() / "home/old.txt", "the old home");
    backend::LocalState before;
    before.installed = true;
    before.run = true;
    save_record(before);
    // When the question appears, this answerer exits the platform and gives no answer, so the
    // confirm dialog ends without a choice.
    platform.set_dialog_answerer([this](HeadlessPlatform::DialogRecord const& record) -> std::optional<DialogAnswer> {
        if (std::holds_alternative<platform::FileDialog>(record.dialog))
            return DialogAnswer { .path = chosen };
        platform.exit(0);
        return std::nullopt;
    });
    std::atomic<bool> done { false };
    // A jthread joins itself at scope end, so the worker is not left running past the test body.
    std::jthread worker;
    // The worker is started from the ready handler so that the platform is already running when
    // its dialogs appear; run() returns only after the exit.
    platform.set_ready_handler([&] {
        worker = std::jthread([&] {
            local_home::import_move_package(services);
            done = true;
        });
        return Result<void>();
    });
    EXPECT_EQ(platform.run(), 0);
    // run() can return before the worker has finished, so pumping continues until it has.
    ASSERT_TRUE(platform.pump_until([&] { return done.load(); }, std::chrono::seconds(30)));
    EXPECT_EQ(dialog_titles(), (std::vector<std::string> { "open file", "导入搬家包" }));
    EXPECT_EQ(connect_workers, 0) << "nothing was started again";
    EXPECT_TRUE(fs::exists(data_dir() / "home/old.txt"));
    EXPECT_FALSE(fs::exists(data_dir() / "home/chats.txt"));
    // The single start is the first run; no run with --replace followed.
    EXPECT_EQ(runtime.events_now("start", "home-import").size(), 1u) << "no run with --replace";
    EXPECT_EQ(record(), before);
    expect_no_violations();
}

TEST_F(MoveInTest, RuntimeAnswersDecideTheOutcome)
{
    // A file that is not gzip at all, for the runtime to reject.
    write(scratch / "packages/not-a-package.tar.gz", "not gzip at all");
    struct Case {
        char const* name;
        Json section;
        bool garbage_package;
        char const* failure; // empty: imported
    };
    // Each section steers the runtime's home-import: lines before or after the reply, an exit
    // code, a set reply, no JSON line, or a hang. The exit-code-3 case still imports, so the
    // answer line and not the exit status decides.
    Case const cases[] = {
        { "log lines, then ok", { { "before_lines", { "正在解包……", "{ 不是 JSON" } } }, false, "" },
        { "ok, then log lines, exit 3", { { "extra_lines", { "收尾" } }, { "exit_code", 3 } }, false, "" },
        { "a package the runtime rejects", Json::object(), true, "这不是有效的搬家包" },
        { "a rejection with a text", { { "reply", { { "error", "搬家包是另一个版本的" }, { "ok", false } } } }, false,
            "搬家包是另一个版本的" },
        { "a rejection without a text", { { "reply", { { "ok", false } } } }, false, "没有完成" },
        { "no JSON line", { { "silent", true }, { "before_lines", { "只有日志" } } }, false, "后端没有给出结果" },
        { "hangs past its time limit", { { "hang", true } }, false, "后端没有给出结果" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the hanging program meets the short limit; a slow machine must not turn the others into hangs.
        services.program_limits.move
            = c.section.contains("hang") ? std::chrono::milliseconds(1500) : std::chrono::seconds(60);
        fs::remove_all(data_dir());
        runtime.set_control({ { "home-import", c.section } });
        backend::LocalState before;
        before.installed = true;
        before.run = true;
        // A held home: success must clear the hold and start it; failure must leave it stopped
        // with the record unchanged.
        before.held = true;
        save_record(before);
        chosen
            = c.garbage_package ? scratch / "packages/not-a-package.tar.gz" : scratch / "packages/parvel-home-1.tar.gz";
        connect_workers = 0;

        run_worker(local_home::import_move_package);

        auto const message = shown<platform::MessageDialog>().back();
        // failure is never null here, so an empty string marks success.
        bool const imported = !*c.failure;
        if (imported) {
            EXPECT_EQ(message.title, "导入好了");
            EXPECT_TRUE(record().run && !record().held);
            EXPECT_EQ(connect_workers, 1);
        } else {
            EXPECT_EQ(message.title, "导入没有完成");
            EXPECT_EQ(message.kind, platform::MessageKind::Error);
            EXPECT_EQ(message.message, c.failure);
            EXPECT_EQ(record(), before);
            EXPECT_EQ(connect_workers, 0) << "a held home stays stopped";
        }
    }
    // kill with signal 0 only checks that the process exists, and a process that has exited but
    // not yet been waited for still does; a start without a pid reads as 0, which names the
    // caller's own process group, so the check fails there too.
    for (auto const& start : runtime.events_now("start", "home-import"))
        EXPECT_NE(::kill(start.value("pid", 0), 0), 0) << "every move program was reaped";
    // The temporary unique_lock releases the gate at the end of the statement.
    EXPECT_TRUE(std::unique_lock(gate, std::try_to_lock).owns_lock()) << "the exclusion was given back";
    expect_no_violations();
}

TEST_F(MoveInTest, RunsThePackagedRuntimeElseTheDevelopmentOne)
{
    // What the application's own environment holds that the runtime must not get.
    struct Variable {
        char const* name;
        char const* value;
    };
    // Set in this process before the workers run; the packaged start's environment must hold none
    // of them.
    Variable const own[] = { { "PYTHONHOME", "/nowhere" }, { "PYTHONPATH", "/elsewhere" },
        { "PARVEL_DESKTOP_MODEL_SETTINGS_FILE", "/settings.env" } };
    for (auto const& variable : own)
        ::setenv(variable.name, variable.value, 1);

    auto const packaged = runtime.program();
    auto const sources = scratch / "dev-sources";
    fs::create_directories(sources);
    auto const python = sources / "python";
    // The development python is a copy of the packaged program, so its starts are logged under
    // sources rather than in the side directory.
    fs::copy_file(packaged, python);
    runtime.set_control(Json::object(), sources);
    // The record backend.json holds for the development runtime: the python to run and the source
    // folder.
    auto const development_record = Json { { "python", python.string() }, { "source", sources.string() } }.dump();

    struct Case {
        char const* name;
        bool packaged;
        bool backend_json;
        char const* failure; // empty: imported
    };
    // Order matters: from the second case on the packaged program is moved aside and never put
    // back, and the last case also has no backend.json, leaving no runtime at all.
    Case const cases[] = {
        { "packaged", true, true, "" },
        { "development", false, true, "" },
        { "neither", false, false, "这个安装包里没有本机服务" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_dir());
        fs::remove(config_dir() / "backend.json");
        if (c.backend_json)
            write(config_dir() / "backend.json", development_record);
        // Renamed only once; by the third case it is already gone.
        if (!c.packaged && fs::exists(packaged))
            fs::rename(packaged, scratch / "packaged-aside");

        run_worker(local_home::import_move_package);

        auto const message = shown<platform::MessageDialog>().back();
        // import_done with the production menu title is the success text in the first two cases.
        EXPECT_EQ(message.message, *c.failure ? c.failure : local_home::texts::import_done("工作区"));
    }
    // The environment is shared by the whole process, so the variables are removed once the
    // workers are done.
    for (auto const& variable : own)
        ::unsetenv(variable.name);

    // Exactly one start in each place shows the packaged case ran the packaged program and the
    // development case ran the copy.
    auto packaged_start = RuntimeCopy::events_in(runtime.side_dir(), "start", "home-import");
    ASSERT_EQ(packaged_start.size(), 1u);
    auto const& env = packaged_start[0]["env"];
    EXPECT_EQ(env.value("PYTHONNOUSERSITE", ""), "1");
    for (auto const& variable : own)
        EXPECT_FALSE(env.contains(variable.name)) << variable.name;
    auto development_start = RuntimeCopy::events_in(sources, "start", "home-import");
    ASSERT_EQ(development_start.size(), 1u);
    // python -m with PYTHONPATH set to the source folder runs the entry module from those sources.
    EXPECT_EQ(development_start[0]["argv"],
        (Json { python.string(), "-m", "src.runtime_entry", "home-import", chosen->string() }));
    EXPECT_EQ(development_start[0]["env"].value("PYTHONPATH", ""), sources.string());
    EXPECT_FALSE(development_start[0]["env"].contains("PYTHONHOME"));
    for (auto const& event : RuntimeCopy::read_transcript(sources))
        EXPECT_NE(event.value("event", ""), "violation") << event.dump();
    expect_no_violations();
}

class MoveOutTest : public MoveFixture {
protected:
    // Exports are written to scratch/out, outside the home.
    MoveOutTest()
    {
        fs::create_directories(scratch / "out");
        chosen = scratch / "out/parvel-home.tar.gz";
    }

    // The .parvel/home-instance-id file is what makes the folder count as a home; chats.txt shows
    // where the data ends up.
    void make_home() const
    {
        write(data_dir() / "home/.parvel/home-instance-id", "this-home");
        write(data_dir() / "home/chats.txt", "聊天");
    }

    // Where the export sets the home aside: "moved-" followed by now_ms in whole seconds.
    fs::path moved() const { return data_dir() / "moved-1700000000"; }
};

TEST_F(MoveOutTest, NoHomeNoMove)
{
    // A folder with data but without .parvel is not a home that can be moved.
    write(data_dir() / "home/chats.txt", "no .parvel folder");
    run_worker(local_home::export_move_package);

    EXPECT_EQ(dialog_titles(), (std::vector<std::string> { "搬家" }));
    auto const message = shown<platform::MessageDialog>().at(0);
    EXPECT_EQ(message.message, "这台电脑上还没有可以搬的家。");
    EXPECT_EQ(message.kind, platform::MessageKind::Error);
    // The refusal comes before anything is changed on disk or started.
    EXPECT_FALSE(fs::exists(config_dir() / "local-server.json"));
    EXPECT_TRUE(runtime.events_now("start", "home-export").empty());
}

TEST_F(MoveOutTest, APackageInsideTheHomeIsRefused)
{
    make_home();
    // A symlink to the home lets the second place point inside it by another path, through a
    // subfolder that does not exist.
    fs::create_directory_symlink(data_dir() / "home", scratch / "link-to-home");
    fs::path const places[]
        = { data_dir() / "home/parvel-home.tar.gz", scratch / "link-to-home/sub/parvel-home.tar.gz" };
    for (auto const& inside : places) {
        SCOPED_TRACE(inside.string());
        chosen = inside;
        run_worker(local_home::export_move_package);

        auto const told = shown<platform::MessageDialog>();
        ASSERT_FALSE(told.empty());
        EXPECT_EQ(told.back().title, "搬家没有完成");
        EXPECT_EQ(told.back().message, "搬家包不能放在家的文件夹里，请选一个家以外的位置。");
        EXPECT_EQ(told.back().kind, platform::MessageKind::Error);
        EXPECT_TRUE(runtime.events_now("start", "home-export").empty());
        EXPECT_EQ(read_file(data_dir() / "home/chats.txt"), "聊天");
        EXPECT_FALSE(fs::exists(moved()));
        EXPECT_FALSE(fs::exists(config_dir() / "local-server.json"));
    }
}

TEST_F(MoveOutTest, ExportsRetiresAndSetsTheHomeAside)
{
    // The two contexts differ only in their identifier; the finished message must name the menu by
    // the matching development or production title.
    auto production = config::build_app_context({ .identifier = "com.lumaq.parvel" });
    auto development = config::build_app_context({ .identifier = "com.lumaq.parvel.dev" });
    struct Case {
        char const* name;
        config::AppContext const& app;
        char const* menu_title;
    };
    Case const cases[] = { { "development", development, "开发版" }, { "production", production, "工作区" } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_dir());
        fs::remove(*chosen);
        withdrawals.clear();
        // A live window pointing at a home address; the export must close it and show the welcome
        // window again.
        open_window("live", "http://127.0.0.1:1/");
        make_home();
        start_home();
        auto const url = "http://127.0.0.1:" + std::to_string(backend.running_home_port().value_or(0));
        backend::LocalState before;
        before.installed = true;
        before.run = true;
        before.url = url;
        before.nightly = false;
        before.copy_to = "/copies";
        before.owner_name = "Ada";
        before.owner_email = "ada@example.com";
        before.public_url = "https://parvel.tail1.ts.net";
        before.reach_port = 4321;
        save_record(before);
        // The list holds another server and this home; the export must drop only this home's
        // address and clear current.
        ASSERT_FALSE(
            backend::save_server_list(config_dir(), { .current = url, .servers = { "https://other.example", url } })
                .is_error());
        // The same services, but with this case's app context.
        local_home::Services on_app { .platform = platform,
            .state = state,
            .backend = backend,
            .app = c.app,
            .app_dirs = services.app_dirs,
            .hooks = services.hooks,
            .resources_dir = services.resources_dir,
            .clock = services.clock,
            .starter = services.starter };
        // Dialogs accumulate across cases, so only those shown after this count are compared.
        auto const seen = platform.dialogs().size();

        run_worker(local_home::export_move_package, &on_app);

        auto titles = dialog_titles();
        titles.erase(titles.begin(), titles.begin() + static_cast<std::ptrdiff_t>(seen));
        // First the confirm question, then the save dialog, then the finished message.
        EXPECT_EQ(titles, (std::vector<std::string> { "搬家", "save file", "搬家" }));
        auto const question = shown<platform::ConfirmDialog>().back();
        EXPECT_EQ(question.message,
            "把这台电脑上的家导出成一个搬家包，在新的地方导入。\n\n导出后这里不再启动它（同一个空间不能在两处同时接活）"
            "；这里的数据挪到旁边留着，不删。手机、AI 应用到新家要重新连，模型要重新填。");
        EXPECT_EQ(question.confirm_label, "导出并停用这里");
        auto const file = shown<platform::FileDialog>().back();
        // The suggested name carries now_ms in whole seconds, 1700000000.
        EXPECT_EQ(file.suggested_name, "parvel-home-1700000000.tar.gz");
        ASSERT_TRUE(file.filter);
        EXPECT_EQ(file.filter->name, "Parvel 搬家包");
        auto const message = shown<platform::MessageDialog>().back();
        EXPECT_EQ(message.kind, platform::MessageKind::Info);
        EXPECT_EQ(message.message,
            "搬家包在 " + chosen->string() + "。\n\n在新的地方打开 Parvel，用菜单「" + c.menu_title
                + " → 从搬家包导入…」导入它。这里的数据留在 " + moved().string() + "。");

        EXPECT_TRUE(members_of(*chosen).contains("./.parvel/home-instance-id"));
        EXPECT_TRUE(fs::exists(moved() / "home/chats.txt"));
        EXPECT_FALSE(fs::exists(data_dir() / "home"));
        // Only erased, pointing at the set-aside folder, and the two owner fields survive; run,
        // url, the public address, the reach port and the copy settings are gone.
        backend::LocalState retired;
        retired.erased = moved().string();
        retired.owner_name = "Ada";
        retired.owner_email = "ada@example.com";
        EXPECT_EQ(record(), retired);
        EXPECT_EQ(backend::load_server_list(config_dir()),
            (backend::ServerList { .current = std::nullopt, .servers = { "https://other.example" } }));
        // Withdrawn once, before the record lost its public address, and while the gate was held.
        ASSERT_EQ(withdrawals.size(), 1u);
        EXPECT_EQ(withdrawals[0].public_url, "https://parvel.tail1.ts.net") << "withdrawn while still recorded";
        EXPECT_TRUE(withdrawals[0].gate_held);
        EXPECT_EQ(state.phase(), "off");
        EXPECT_EQ(platform.window("live"), nullptr);
        ASSERT_NE(platform.window("welcome"), nullptr);
        EXPECT_TRUE(platform.window("welcome")->visible);
        EXPECT_FALSE(backend.running_home_port().has_value()) << "the home was stopped";
        EXPECT_EQ(connect_workers, 0);
        // The gate is free again once the export has ended.
        EXPECT_TRUE(gate.try_lock()) << "the exclusion ends with the move";
        gate.unlock();
        EXPECT_EQ(runtime.events_now("start", "home-export").back()["argv"],
            (Json { runtime.program().string(), "home-export", chosen->string(), "--move" }));
        // A status made while the public address was recorded asks the tailnet with on_app.
        wait_for_tailnet_checks();
    }
    expect_no_violations();
}

TEST_F(MoveOutTest, AFailedExportRestartsOnlyAHomeThatRan)
{
    // Every export in this test gets an error reply from the runtime.
    runtime.set_control({ { "home-export", { { "reply", { { "error", "搬家包没有写成" }, { "ok", false } } } } } });
    for (bool running : { true, false }) {
        SCOPED_TRACE(running ? "running" : "stopped and held");
        // Both cases write the same home files into the same data directory.
        make_home();
        backend::LocalState before;
        before.installed = true;
        before.run = true;
        before.held = !running;
        before.public_url = "https://parvel.tail1.ts.net";
        save_record(before);
        state.set_phase(running ? "running" : "stopped");
        connect_workers = 0;

        run_worker(local_home::export_move_package);

        auto const message = shown<platform::MessageDialog>().back();
        EXPECT_EQ(message.title, "搬家没有完成");
        EXPECT_EQ(message.message, "搬家包没有写成");
        // Only a home that was running gets a connect worker back; a held one stays stopped.
        EXPECT_EQ(connect_workers, running ? 1 : 0);
        // A failed export leaves the record and the data as they were and withdraws nothing.
        EXPECT_EQ(record(), before);
        EXPECT_TRUE(fs::exists(data_dir() / "home/chats.txt"));
        EXPECT_TRUE(withdrawals.empty());
    }
}

TEST_F(MoveOutTest, AHomeFolderThatStaysInPlaceIsReported)
{
    make_home();
    // Occupies the set-aside target, so the home folder cannot be renamed onto it.
    write(moved() / "home/in-the-way.txt", "the rename cannot replace this");
    backend::LocalState before;
    before.installed = true;
    before.run = true;
    before.owner_name = "Ada";
    save_record(before);

    run_worker(local_home::export_move_package);

    auto const message = shown<platform::MessageDialog>().back();
    EXPECT_EQ(message.title, "搬家");
    EXPECT_EQ(message.kind, platform::MessageKind::Warning);
    EXPECT_EQ(message.message,
        "搬家包在 " + chosen->string()
            + "。\n\n在新的地方打开 Parvel，用菜单「工作区 → 从搬家包导入…」导入它。这里的数据没能挪到旁边，还留在 "
            + (data_dir() / "home").string() + "。这里已经停用，请不要在这里再启动它。");
    EXPECT_TRUE(fs::exists(data_dir() / "home/chats.txt"));
    backend::LocalState retired;
    retired.erased = moved().string();
    retired.owner_name = "Ada";
    // The retired record is still saved, with erased naming the folder the move could not create,
    // even though the data stayed in place.
    EXPECT_EQ(record(), retired) << "the record changes stay";
    EXPECT_EQ(state.phase(), "off");
}

TEST_F(MoveOutTest, OneMoveAtATime)
{
    make_home();
    // The first import's file dialog gets no answer, so that move stays in progress.
    answer_file_dialogs = false;
    std::atomic<bool> first_done { false };
    std::thread first([&] {
        local_home::import_move_package(services);
        first_done = true;
    });
    // Waits until the first move reached its file dialog, so it is under way before the others
    // start.
    ASSERT_TRUE(platform.pump_until([&] { return !shown<platform::FileDialog>().empty(); }));

    // Both are refused with the busy text under their own titles, before any file or confirm
    // dialog of theirs.
    run_worker(local_home::export_move_package);
    run_worker(local_home::import_move_package);
    auto busy = shown<platform::MessageDialog>();
    ASSERT_EQ(busy.size(), 2u);
    EXPECT_EQ(busy[0].title, "搬家");
    EXPECT_EQ(busy[1].title, "导入搬家包");
    for (auto const& message : busy)
        EXPECT_EQ(message.message, "上一次搬家还没有结束，等它完成后再试。");
    EXPECT_TRUE(shown<platform::ConfirmDialog>().empty());
    EXPECT_EQ(shown<platform::FileDialog>().size(), 1u);

    // The user cancels the first one's file dialog; after it a move runs again.
    EXPECT_TRUE(platform.answer_dialog(DialogAnswer {}));
    bool ended = platform.pump_until([&] { return first_done.load(); });
    first.join();
    ASSERT_TRUE(ended);
    // With confirm false the next export stops at its question, which shows it was allowed to
    // start.
    confirm = false;
    run_worker(local_home::export_move_package);
    EXPECT_EQ(shown<platform::ConfirmDialog>().size(), 1u);
    EXPECT_TRUE(runtime.events_now("start", "home-import").empty());
}

TEST_F(MoveOutTest, MovesTakeTheLifecycleExclusion)
{
    make_home();
    chosen = make_package();
    state.set_phase("running");
    {
        // The test holds the gate itself; both moves must refuse with the busy text rather than
        // wait for it.
        std::lock_guard connecting(gate);
        run_worker(local_home::import_move_package);
        run_worker(local_home::export_move_package);
    }
    auto refusals = shown<platform::MessageDialog>();
    ASSERT_EQ(refusals.size(), 2u);
    EXPECT_EQ(refusals[0].title, "导入没有完成");
    EXPECT_EQ(refusals[1].title, "搬家没有完成");
    for (auto const& refusal : refusals)
        EXPECT_EQ(refusal.message, "本机服务正忙，请稍后再试。");
    EXPECT_EQ(state.phase(), "running") << "nothing was stopped";
    EXPECT_TRUE(runtime.events_now("start", "home-import").empty());
    EXPECT_TRUE(runtime.events_now("start", "home-export").empty());
    EXPECT_EQ(connect_workers, 0);

    // While the runtime works on the home, no connect flow can have the gate.
    runtime.set_control({ { "home-import", { { "delay_ms", 400 } } } });
    // The home holds data, so the import raises the replace question, which is declined.
    confirm = false;
    std::atomic<bool> done { false };
    std::thread worker([&] {
        local_home::import_move_package(services);
        done = true;
    });
    bool gate_seen_held = false;
    // Looks at the gate once, on the first pump after the runtime logged its start; a failed
    // try_lock means the worker held it.
    bool started = platform.pump_until([&] {
        if (runtime.events_now("start", "home-import").empty())
            return false;
        gate_seen_held = !gate.try_lock();
        if (!gate_seen_held)
            gate.unlock();
        return true;
    });
    bool ended = platform.pump_until([&] { return done.load(); }, std::chrono::seconds(30));
    worker.join();
    ASSERT_TRUE(started && ended);
    EXPECT_TRUE(gate_seen_held);
}
