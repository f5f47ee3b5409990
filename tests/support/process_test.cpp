/*
 * Checks the process layer: Child::spawn with its stdio, environment, working directory, lifetime
 * and group options, and Child's wait, try_wait, wait_for, kill and release. It also checks
 * kill_all_children and run_to_completion, which feeds input and collects both output streams
 * under a byte limit and a time limit. Children are real system programs. Many tests then ask the
 * kernel directly, through /proc, kill or waitpid, whether a process was left behind. waitpid(-1,
 * ..., WNOHANG) returning -1 with ECHILD holds only while this test process has no unreaped child
 * at all.
 */
#include "support/process.h"

#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>

using namespace std::chrono_literals;
using support::Child;
using support::Environment;
using support::ExitStatus;
using support::SpawnOptions;
using support::StdioMode;
using support::StdioSpec;

namespace {

std::string read_text(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// A failed run is recorded as a test failure and an empty RunOutput is returned, so the caller's
// own checks still run and fail on their values. The 20 s limit only guards against hanging.
support::RunOutput run(SpawnOptions options, std::optional<std::string> input = std::nullopt)
{
    auto result = support::run_to_completion(std::move(options), std::move(input), 20s);
    if (result.is_error())
        ADD_FAILURE() << result.error().detail;
    return result.is_error() ? support::RunOutput {} : result.release_value();
}

bool process_gone(pid_t pid)
{
    // Signal 0 sends nothing and only checks whether the pid exists. A zombie still counts as
    // present, so this is true only once the process has been reaped. EPERM would also mean the
    // process exists.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}

TEST(Process, ChildHoldsOnlyStandardDescriptors)
{
    // Deliberately without O_CLOEXEC: the child must still not receive it.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);

    auto child = Child::spawn({
        .argv = { "/bin/cat" },
        .environment = Environment::cleared(),
        .stdin_spec = StdioMode::Pipe,
        .stdout_spec = StdioMode::Pipe,
    });
    ::close(leaked);
    ASSERT_FALSE(child.is_error()) << child.error().detail;

    // Once cat has echoed a line it is past its start-up (which may open locale files) and sits
    // in read(), so the descriptors listed now are the ones it inherited.
    auto in = child.value().take_stdin();
    auto out = child.value().take_stdout();
    ASSERT_EQ(::write(in.get(), "ready\n", 6), 6);
    std::string echoed;
    char buffer[16];
    // The six bytes may come back in several reads, so the loop reads until it has them all.
    while (echoed.size() < 6) {
        auto n = ::read(out.get(), buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        echoed.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(echoed, "ready\n");

    std::vector<std::string> descriptors;
    // /proc/<pid>/fd has one entry per open descriptor, named by its number. Sorting makes the
    // comparison independent of directory order.
    for (auto const& entry :
        std::filesystem::directory_iterator("/proc/" + std::to_string(child.value().pid()) + "/fd"))
        descriptors.push_back(entry.path().filename().string());
    std::sort(descriptors.begin(), descriptors.end());
    EXPECT_EQ(descriptors, (std::vector<std::string> { "0", "1", "2" }));

    in.reset();
    auto status = child.value().wait();
    ASSERT_FALSE(status.is_error());
    EXPECT_TRUE(status.value().is_success());
}

TEST(Process, ChildStartsWithDefaultSignalsAndEmptyMask)
{
    // The parent ignores SIGPIPE and blocks SIGUSR1. A child that kept the parent's settings would
    // show both in its status.
    support::ignore_sigpipe();
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &usr1, &previous);

    // sed prints the hexadecimal masks from the SigBlk and SigIgn lines of the child's own status
    // file, in that order.
    auto output = run({ .argv = { "/bin/sed", "-n", "s/^Sig\\(Blk\\|Ign\\):\t//p", "/proc/self/status" } });
    // The parent's mask and SIGPIPE disposition are restored before any assertion, so a failure
    // does not leave them set for later tests.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    signal(SIGPIPE, SIG_DFL);

    std::istringstream lines(output.out);
    std::string blocked, ignored;
    ASSERT_TRUE(lines >> blocked >> ignored) << output.out;
    // The blocked mask is read as hexadecimal and must be zero, so SIGUSR1 did not carry over.
    EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0u);
    // Bit n-1 stands for signal n. (glibc's own real-time signals may show as ignored.)
    EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(Process, ReportsExitCodeAndSignal)
{
    struct Case {
        std::string_view name;
        std::string script;
        ExitStatus expected;
    };
    // "kill -TERM $$" makes the shell signal itself, so its status carries SIGTERM and no exit
    // code.
    Case const cases[] = {
        { "success", "exit 0", { .code = 0, .signal = {} } },
        { "exit code", "exit 3", { .code = 3, .signal = {} } },
        { "killed by a signal", "kill -TERM $$", { .code = {}, .signal = SIGTERM } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run({ .argv = { "/bin/sh", "-c", c.script } }).status, c.expected);
    }
}

TEST(Process, ReadsBothStreamsWithoutStalling)
{
    // Far beyond a pipe's buffer on standard error while standard output stays almost silent.
    auto output = run({ .argv = { "/bin/sh", "-c", "head -c 6000000 /dev/zero >&2; echo done" } });
    // Suppose the runner drained standard output to its end before reading standard error. The
    // child would then block on a full error pipe and never print "done". So this passes only if
    // both streams are read as they fill.
    EXPECT_EQ(output.out, "done\n");
    EXPECT_EQ(output.err.size(), 6000000u);
    EXPECT_TRUE(output.status.is_success());
}

TEST(Process, FeedsStandardInput)
{
    std::string big(3'000'000, 'x');
    // Three million bytes exceed a pipe's buffer, so input must be written while output is read,
    // or cat and the runner would block on each other.
    auto output = run({ .argv = { "/bin/cat" } }, big);
    EXPECT_EQ(output.out.size(), big.size());

    // A child that never reads its input must not hurt the parent.
    auto ignoring = run({ .argv = { "/bin/true" } }, big);
    // true exits without reading, so the rest of the input meets a closed pipe, and the run must
    // still report success.
    EXPECT_TRUE(ignoring.status.is_success());
}

TEST(Process, TimeLimitKillsHangingChild)
{
    auto started = std::chrono::steady_clock::now();
    auto result = support::run_to_completion({ .argv = { "/bin/sleep", "30" } }, std::nullopt, 200ms);
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().code, ErrorCode::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    // The killed child was reaped: nothing is left to wait for.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(Process, OutputPastTheLimitEndsTheRun)
{
    constexpr std::size_t limit = 64 * 1024;
    struct Case {
        char const* name;
        char const* script;
        bool kept; // else "too large"
    };
    // head writes exactly 65536 bytes, which equals the limit, so that output is kept whole. The
    // last case writes 40000 bytes on each stream, 80000 together, so the limit counts both
    // streams combined.
    Case const cases[] = {
        { "output exactly at the limit", "head -c 65536 /dev/zero", true },
        { "a flood on standard output", "yes", false },
        { "a flood on standard error", "yes >&2", false },
        { "the two streams together past it", "head -c 40000 /dev/zero; head -c 40000 /dev/zero >&2", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The time limit is far beyond any run: only the output limit may end a flood.
        auto result = support::run_to_completion({ .argv = { "/bin/sh", "-c", c.script } }, std::nullopt, 600s, limit);
        // A kept run has out holding exactly the 64 KiB. A refused run is an error with
        // InvalidData and its fixed user text, and no child is left to reap.
        if (c.kept) {
            ASSERT_FALSE(result.is_error()) << result.error().detail;
            EXPECT_EQ(result.value().out.size(), limit);
            continue;
        }
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().code, ErrorCode::InvalidData);
        EXPECT_EQ(result.error().user_text, "程序的输出太大。");
        // The flooding child was killed and reaped.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    }
}

TEST(Process, EnvironmentClearedOrInherited)
{
    ::setenv("PARVEL_TEST_KEPT", "kept", 1);
    ::setenv("PARVEL_TEST_DROPPED", "dropped", 1);

    // The two setenv calls above give inherited() something to carry. A later set of the same name
    // replaces the earlier value, and remove drops a name entirely, so env prints only A and B.
    auto cleared = Environment::cleared();
    cleared.set("A", "1");
    cleared.set("B", "first");
    cleared.set("B", "second");
    cleared.set("C", "3");
    cleared.remove("C");
    EXPECT_EQ(run({ .argv = { "/usr/bin/env" }, .environment = cleared }).out, "A=1\nB=second\n");

    auto inherited = Environment::inherited();
    inherited.remove("PARVEL_TEST_DROPPED");
    inherited.set("PARVEL_TEST_ADDED", "added");
    auto out = run({ .argv = { "/usr/bin/env" }, .environment = inherited }).out;
    EXPECT_NE(out.find("PARVEL_TEST_KEPT=kept\n"), std::string::npos);
    EXPECT_NE(out.find("PARVEL_TEST_ADDED=added\n"), std::string::npos);
    EXPECT_EQ(out.find("PARVEL_TEST_DROPPED"), std::string::npos);
    // PATH shows that the rest of the parent's environment came along, not only the names set
    // here.
    EXPECT_NE(out.find("PATH="), std::string::npos);
}

TEST(Process, FindsProgramOnTheChildsPath)
{
    auto environment = Environment::cleared();
    // A program name without a slash is looked up on the PATH set for the child. /nonexistent is
    // skipped and /bin is found.
    environment.set("PATH", "/nonexistent:/bin");
    EXPECT_EQ(run({ .argv = { "echo", "found" }, .environment = environment }).out, "found\n");

    environment.set("PATH", "/nonexistent");
    auto missing = Child::spawn({ .argv = { "echo" }, .environment = environment });
    ASSERT_TRUE(missing.is_error());
    // With no directory holding echo, spawn itself returns NotFound instead of giving a child that
    // fails later.
    EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
}

TEST(Process, MissingProgramFailsCleanly)
{
    // One path does not exist and the other is an existing file that is not a program. Both must
    // fail in spawn and leave no child to reap.
    for (std::string program : { "/nonexistent/program", "/etc/hostname" }) {
        SCOPED_TRACE(program);
        auto child = Child::spawn({ .argv = { program } });
        EXPECT_TRUE(child.is_error());
    }
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(Process, RunsInWorkingDirectory)
{
    ScratchDir scratch;
    auto folder = scratch.path();
    // pwd -P prints the physical path, so the expected value is the canonical form of the scratch
    // folder, which may lie behind a link.
    auto output = run({ .argv = { "/bin/pwd", "-P" }, .working_directory = folder });
    EXPECT_EQ(output.out, std::filesystem::canonical(folder).string() + "\n");

    // A missing working directory makes the spawn fail.
    auto missing = Child::spawn({ .argv = { "/bin/pwd" }, .working_directory = folder / "missing" });
    EXPECT_TRUE(missing.is_error());
}

TEST(Process, RedirectsToFiles)
{
    ScratchDir scratch;
    auto folder = scratch.path();
    auto log = folder / "log";
    {
        std::ofstream old(log);
        old << "old content that must go\n";
    }
    auto script = [&](std::string text, StdioSpec out, StdioSpec err) {
        auto child = Child::spawn({ .argv = { "/bin/sh", "-c", text }, .stdout_spec = out, .stderr_spec = err });
        ASSERT_FALSE(child.is_error()) << child.error().detail;
        ASSERT_FALSE(child.value().wait().is_error());
    };

    // Both streams into one truncated file: one shared open file, so nothing is overwritten.
    script("echo a; echo b >&2; echo c", StdioSpec::file(log), StdioSpec::file(log));
    // "b" between "a" and "c" shows that both streams share one file offset. With separate opens
    // each would start at offset 0 and overwrite the other.
    EXPECT_EQ(read_text(log), "a\nb\nc\n");

    // Append keeps the earlier lines and adds "d" after them. StdioMode::Null discards standard
    // error.
    script("echo d", StdioSpec::file(log, support::FileOpen::Append), StdioMode::Null);
    EXPECT_EQ(read_text(log), "a\nb\nc\nd\n");

    auto input = folder / "input";
    {
        std::ofstream(input) << "from a file\n";
    }
    auto child = Child::spawn({
        .argv = { "/bin/cat" },
        .stdin_spec = StdioSpec::file(input),
        .stdout_spec = StdioSpec::file(folder / "copy"),
    });
    ASSERT_FALSE(child.is_error());
    ASSERT_FALSE(child.value().wait().is_error());
    EXPECT_EQ(read_text(folder / "copy"), "from a file\n");
}

TEST(Process, TryWaitAndKill)
{
    auto child = Child::spawn({ .argv = { "/bin/cat" }, .stdin_spec = StdioMode::Pipe });
    ASSERT_FALSE(child.is_error());
    // While the child runs, try_wait gives an empty optional at once instead of blocking.
    auto running = child.value().try_wait();
    ASSERT_FALSE(running.is_error());
    EXPECT_FALSE(running.value().has_value());

    ASSERT_FALSE(child.value().kill(SIGTERM).is_error());
    auto status = child.value().wait();
    ASSERT_FALSE(status.is_error());
    EXPECT_EQ(status.value().signal, SIGTERM);
    // Once reaped, the status stays and signals are no longer sent.
    EXPECT_EQ(child.value().try_wait().value(), status.value());
    EXPECT_FALSE(child.value().kill(SIGKILL).is_error());
}

TEST(Process, DestroyingRunningChildLeavesNoZombie)
{
    pid_t pid = -1;
    {
        auto child = Child::spawn({ .argv = { "/bin/sleep", "30" } });
        ASSERT_FALSE(child.is_error());
        pid = child.value().pid();
        // Moving the Child hands over ownership. When the block ends, the moved-to object kills
        // and reaps the sleep, and the moved-from one must not disturb that.
        Child moved = std::move(child.value());
        EXPECT_EQ(moved.pid(), pid);
    }
    // Gone and not reapable together show that destruction both killed and reaped the child.
    EXPECT_TRUE(process_gone(pid));
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(Process, ReleasedChildKeepsRunning)
{
    pid_t pid = -1;
    {
        auto child = Child::spawn({ .argv = { "/bin/sleep", "30" } });
        ASSERT_FALSE(child.is_error());
        // release gives up ownership and returns the pid, so destroying the Child leaves the sleep
        // running. The test must then kill and reap it itself.
        pid = child.value().release();
    }
    EXPECT_FALSE(process_gone(pid));
    ::kill(pid, SIGKILL);
    EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
}

namespace {

// Gone, or a zombie that nobody here can reap (its new parent may be slow to).
bool process_ended(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    // An unreadable stat file means the process is already gone.
    if (!std::getline(in, stat))
        return true;
    // The command name in parentheses may itself hold spaces or ')'. The state letter is therefore
    // found two characters after the last ')', so "123 (sleep) S ..." gives 'S'. Z is a zombie and
    // X a dead process.
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    // Polls every 10 ms until the process has ended or the limit has passed.
    while (!process_ended(pid)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}

TEST(Process, AChildOutlivesTheThreadThatStartedIt)
{
    std::optional<Child> child;
    std::thread([&] {
        auto spawned = Child::spawn({ .argv = { "/bin/sleep", "30" } });
        if (!spawned.is_error())
            child.emplace(spawned.release_value());
    }).join();
    ASSERT_TRUE(child);
    // A child tied to the thread that forked it would be killed around now.
    auto status = child->wait_for(500ms);
    ASSERT_FALSE(status.is_error());
    // An empty optional after the 500 ms means the sleep is still running, which is the expected
    // outcome here.
    EXPECT_FALSE(status.value()) << "the child ended with its starting thread";
}

TEST(Process, ChildrenTiedToTheApplicationDieWithIt)
{
    // The threadsafe style starts the dying side by running the test binary again rather than by a
    // bare fork while other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The dying process runs this test anew in a fresh copy of the program, so it finds the
    // file by the pid of this one, its parent.
    auto pid_file = [](pid_t test_process) {
        return std::filesystem::temp_directory_path() / ("parvel-dying-parent-" + std::to_string(test_process));
    };
    // The application: it starts two children and dies without a word.
    EXPECT_EXIT(
        {
            auto tied = Child::spawn({ .argv = { "/bin/sleep", "30" } });
            auto independent
                = Child::spawn({ .argv = { "/bin/sleep", "30" }, .lifetime = support::ChildLifetime::Independent });
            if (tied.is_error() || independent.is_error())
                std::_Exit(2);
            std::ofstream(pid_file(::getppid())) << tied.value().pid() << " " << independent.value().pid();
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
    // The dying side ended with _Exit, so no Child destructor ran. Only the tied lifetime can end
    // the first sleep. The file is removed at once so that runs do not leave files behind.
    std::istringstream pids(read_text(pid_file(::getpid())));
    std::filesystem::remove(pid_file(::getpid()));
    pid_t tied = 0;
    pid_t independent = 0;
    ASSERT_TRUE(pids >> tied >> independent);
    // The tied child gets up to ten seconds to end. 300 ms without ending is taken as the
    // independent child surviving.
    EXPECT_TRUE(ends_within(tied, 10s)) << "a tied child outlived the application";
    EXPECT_FALSE(ends_within(independent, 300ms)) << "an independent child died with the application";
    ::kill(tied, SIGKILL);
    ::kill(independent, SIGKILL);
}

TEST(Process, KillAllChildrenReachesOwnedChildrenOnly)
{
    auto first = Child::spawn({ .argv = { "/bin/sleep", "30" } });
    auto second = Child::spawn({ .argv = { "/bin/sleep", "30" } });
    auto released = Child::spawn({ .argv = { "/bin/sleep", "30" } });
    ASSERT_FALSE(first.is_error() || second.is_error() || released.is_error());
    // Releasing before kill_all_children shows that only children still owned are reached.
    auto const released_pid = released.value().release();
    // wait_for giving no status after 50 ms confirms that the first sleep is still running before
    // the kill.
    auto running = first.value().wait_for(50ms);
    ASSERT_FALSE(running.is_error());
    EXPECT_FALSE(running.value()) << "still running at its limit";

    support::kill_all_children();
    for (auto* child : { &first.value(), &second.value() }) {
        auto status = child->wait_for(10s);
        ASSERT_FALSE(status.is_error());
        ASSERT_TRUE(status.value());
        EXPECT_EQ(status.value()->signal, SIGKILL);
    }
    EXPECT_FALSE(process_gone(released_pid)) << "a released child is the caller's";
    ::kill(released_pid, SIGKILL);
    EXPECT_EQ(::waitpid(released_pid, nullptr, 0), released_pid);
}

TEST(Process, ToolsRunToCompletionLeaveNoChildHoldingTheirOutput)
{
    // The tool starts a child that keeps the tool's output open and runs on, as a daemonising
    // helper would, and names it in a file.
    struct Case {
        char const* name;
        char const* script;
        std::chrono::milliseconds limit;
        // Ends the run from outside while it waits, as the application's quit does.
        bool quit_meanwhile;
    };
    // The shell starts a background sleep and writes its pid to the file named by $0, which is the
    // pid_file argument. The shell then either prints "done" and exits, or waits on the sleep.
    Case const cases[] = {
        { "the tool ends", "/bin/sleep 30 & echo $! > \"$0\"; echo done", 20s, false },
        { "the tool is ended at its time limit", "/bin/sleep 30 & echo $! > \"$0\"; wait", 300ms, false },
        { "the application quits", "/bin/sleep 30 & echo $! > \"$0\"; wait", 20s, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        auto const pid_file = dir / "grandchild";
        // outcome is read only after the join. ran is atomic because the main thread polls it
        // while repeating the quit.
        std::optional<Result<support::RunOutput>> outcome;
        std::atomic<bool> ran { false };
        std::thread runner([&] {
            outcome.emplace(support::run_to_completion(
                { .argv = { "/bin/sh", "-c", c.script, pid_file.string() } }, std::nullopt, c.limit));
            ran = true;
        });
        pid_t grandchild = 0;
        auto const named_by = std::chrono::steady_clock::now() + 10s;
        // Polls up to ten seconds for the grandchild's pid. If it never appears, grandchild stays
        // 0 and the case fails after the join.
        while (!(std::ifstream(pid_file) >> grandchild) && std::chrono::steady_clock::now() < named_by)
            std::this_thread::sleep_for(5ms);
        // The tool may name its child before the runner has counted the tool among the children a
        // quit ends; the quit is asked again until the run is over, so the case looks only at what
        // a quit does to the tool's group.
        auto const quit_until = std::chrono::steady_clock::now() + 10s;
        while (c.quit_meanwhile && !ran && std::chrono::steady_clock::now() < quit_until) {
            support::kill_all_children();
            std::this_thread::sleep_for(20ms);
        }
        runner.join();
        ASSERT_GT(grandchild, 0) << "the tool named no child";
        ASSERT_TRUE(outcome);
        // A limit under a second marks the timed-out case. A quit ends the tool with SIGKILL, and
        // the run still gives a status rather than an error.
        if (c.limit < 1s) {
            ASSERT_TRUE(outcome->is_error());
            EXPECT_EQ(outcome->error().code, ErrorCode::TimedOut);
        } else if (c.quit_meanwhile) {
            ASSERT_FALSE(outcome->is_error()) << outcome->error().detail;
            EXPECT_EQ(outcome->value().status.signal, SIGKILL);
        } else {
            ASSERT_FALSE(outcome->is_error()) << outcome->error().detail;
            EXPECT_EQ(outcome->value().out, "done\n");
        }
        // In every case the background sleep must end too, even though it held the tool's output
        // open.
        EXPECT_TRUE(ends_within(grandchild, 5s)) << "the tool's child outlived it";
        ::kill(grandchild, SIGKILL);
    }
}

TEST(Process, AChildInAGroupOfItsOwnTakesItsGroupAlong)
{
    ScratchDir dir;
    auto const pid_file = dir / "grandchild";
    // ProcessGroup::Own makes the shell the leader of a new process group, which its background
    // sleep joins, as the getpgid checks below confirm.
    auto spawned
        = Child::spawn({ .argv = { "/bin/sh", "-c", "/bin/sleep 30 & echo $! > \"$0\"; wait", pid_file.string() },
            .group = support::ProcessGroup::Own });
    ASSERT_FALSE(spawned.is_error()) << spawned.error().detail;
    auto& child = spawned.value();
    EXPECT_EQ(::getpgid(child.pid()), child.pid()) << "it leads a group of its own";
    EXPECT_NE(::getpgid(child.pid()), ::getpgid(0));
    pid_t grandchild = 0;
    auto const named_by = std::chrono::steady_clock::now() + 10s;
    while (!(std::ifstream(pid_file) >> grandchild) && std::chrono::steady_clock::now() < named_by)
        std::this_thread::sleep_for(5ms);
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(::getpgid(grandchild), child.pid());

    // kill on a child in its own group reaches the whole group, which the grandchild's ending
    // confirms.
    ASSERT_FALSE(child.kill(SIGTERM).is_error());
    auto status = child.wait();
    ASSERT_FALSE(status.is_error());
    EXPECT_EQ(status.value().signal, SIGTERM);
    EXPECT_TRUE(ends_within(grandchild, 5s)) << "the signal reached the whole group";
    ::kill(grandchild, SIGKILL);
}
