/*
 * Exercises read_all and write_all over pipes: read_all's byte limit, including stopping once past
 * it without waiting for end of file, write_all against a reader slower than the pipe's capacity,
 * both calls going on after a signal interrupts them, and errno text in failures. Signal handlers
 * are swapped in by scoped objects that restore the previous ones, and interrupt_when_blocked
 * drives the signal cases from a helper thread that watches the blocked thread's state in /proc.
 */
#include "support/fd_io.h"

#include "support/unique_fd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

struct IoPipe {
    UniqueFd read;
    UniqueFd write;
};

// Both ends are close-on-exec; on failure both descriptors stay invalid, which each test checks
// through read.is_valid before using the pipe.
IoPipe make_io_pipe()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return {};
    return { UniqueFd(ends[0]), UniqueFd(ends[1]) };
}

// Ignores SIGPIPE while it lives, as the application does, so a reader that went away shows up
// as an error instead of ending the test program.
class IgnoredSigpipe {
public:
    IgnoredSigpipe()
    {
        struct sigaction ignore { };
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, &m_previous);
    }
    ~IgnoredSigpipe() { ::sigaction(SIGPIPE, &m_previous, nullptr); }
    IgnoredSigpipe(IgnoredSigpipe const&) = delete;
    IgnoredSigpipe& operator=(IgnoredSigpipe const&) = delete;

private:
    struct sigaction m_previous { };
};

// Atomic because the handler sets it on the interrupted thread while the helper thread polls it.
std::atomic<bool> s_interrupted { false };

void note_interruption(int)
{
    s_interrupted = true;
}

// Catches SIGUSR1 without SA_RESTART while it lives, so a blocked read or write that the signal
// reaches returns EINTR.
class InterruptingSignal {
public:
    InterruptingSignal()
    {
        // Cleared before the handler goes in, so an earlier signal is not taken for this one.
        s_interrupted = false;
        struct sigaction catcher { };
        catcher.sa_handler = note_interruption;
        sigemptyset(&catcher.sa_mask);
        ::sigaction(SIGUSR1, &catcher, &m_previous);
    }
    ~InterruptingSignal() { ::sigaction(SIGUSR1, &m_previous, nullptr); }
    InterruptingSignal(InterruptingSignal const&) = delete;
    InterruptingSignal& operator=(InterruptingSignal const&) = delete;

private:
    struct sigaction m_previous { };
};

// Polls every millisecond for up to 20 seconds and answers false on timeout instead of hanging.
bool wait_until_io_condition(std::function<bool()> const& condition)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Whether the thread sleeps, as it does while blocked in a read or write of a pipe.
bool thread_sleeps(pid_t thread)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state field follows the last closing parenthesis, since the thread name inside the
    // parentheses may itself contain one; "S" is interruptible sleep, where a blocked pipe read or
    // write waits.
    auto const after_name = line.rfind(')');
    return after_name != std::string::npos && line.compare(after_name, 3, ") S") == 0;
}

// From another thread: waits until `thread` blocks, interrupts it with SIGUSR1, and once the
// signal was handled runs `then`, which lets the blocked call finish.
std::thread interrupt_when_blocked(pid_t thread, pthread_t handle, std::function<void()> then)
{
    // If the thread never sleeps within the limit, no signal is sent, but `then` still runs so the
    // blocked call can finish and the test can report the missing interruption.
    return std::thread([=] {
        if (wait_until_io_condition([&] { return thread_sleeps(thread); })) {
            ::pthread_kill(handle, SIGUSR1);
            wait_until_io_condition([] { return s_interrupted.load(); });
        }
        then();
    });
}

}

TEST(FdIo, ReadAllKeepsToItsLimit)
{
    IgnoredSigpipe ignored;
    struct Case {
        char const* name;
        std::size_t size;
        std::size_t limit;
        bool fits;
    };
    // 300000 bytes exceed a Linux pipe's default capacity of 65536, so the transfer takes many
    // reads and writes; a limit of 70000 is crossed only after several reads.
    Case const cases[] = {
        { "nothing", 0, 10, true },
        { "exactly the limit", 10, 10, true },
        { "one byte past the limit", 11, 10, false },
        { "nothing within a limit of zero", 0, 0, true },
        { "one byte past a limit of zero", 1, 0, false },
        { "more than a pipe holds", 300000, 300000, true },
        { "many reads past the limit", 300000, 70000, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto pipe = make_io_pipe();
        ASSERT_TRUE(pipe.read.is_valid());
        std::string sent(c.size, '\0');
        // Each byte is its index times 7, truncated, so a lost or reordered byte changes the
        // content.
        for (std::size_t i = 0; i < sent.size(); ++i)
            sent[i] = static_cast<char>(i * 7);
        // The writer gives up with EPIPE once the reader has stopped at the limit.
        std::thread writer([&sent, fd = std::move(pipe.write)] { (void)support::write_all(fd.get(), sent); });
        auto read = support::read_all(pipe.read.get(), c.limit);
        // Closing here, before the join, is what lets a writer blocked on a full pipe finish.
        pipe.read.reset();
        writer.join();
        if (c.fits) {
            ASSERT_FALSE(read.is_error()) << read.error().detail;
            EXPECT_EQ(read.value(), sent);
        } else {
            ASSERT_TRUE(read.is_error());
            EXPECT_EQ(read.error().code, ErrorCode::InvalidData);
        }
    }
}

TEST(FdIo, ReadAllStopsPastTheLimitWithoutWaitingForTheEnd)
{
    auto pipe = make_io_pipe();
    ASSERT_TRUE(pipe.read.is_valid());
    ASSERT_FALSE(support::write_all(pipe.write.get(), "12345").is_error());
    // The five bytes fit in the pipe and the write end stays open, so read_all can only return by
    // seeing that the fifth byte passes the limit of four, not by reaching end of file.
    auto read = std::async(std::launch::async, [fd = pipe.read.get()] { return support::read_all(fd, 4); });
    bool returned = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    pipe.write.reset(); // ends a read that still waits, so the test fails instead of hanging
    ASSERT_TRUE(returned);
    auto result = read.get();
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().code, ErrorCode::InvalidData);
}

TEST(FdIo, WriteAllDeliversEveryByteToASlowReader)
{
    auto pipe = make_io_pipe();
    ASSERT_TRUE(pipe.read.is_valid());
    std::string sent(1 << 20, '\0');
    // 251 does not divide any power of two, so the pattern does not repeat in step with
    // power-of-two chunk sizes.
    for (std::size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<char>(i % 251);
    // The limit equals the data size, so the whole megabyte fits and one extra byte would fail.
    auto read = std::async(
        std::launch::async, [fd = pipe.read.get(), size = sent.size()] { return support::read_all(fd, size); });
    auto written = support::write_all(pipe.write.get(), sent);
    // Closing the write end gives the reader the end of file it needs to return.
    pipe.write.reset();
    ASSERT_FALSE(written.is_error()) << written.error().detail;
    auto result = read.get();
    ASSERT_FALSE(result.is_error()) << result.error().detail;
    EXPECT_TRUE(result.value() == sent);
}

TEST(FdIo, InterruptedCallsGoOn)
{
    InterruptingSignal signal;
    // /proc lists threads by kernel thread id, while pthread_kill needs the pthread handle; both
    // name this test thread.
    pid_t const self = static_cast<pid_t>(::syscall(SYS_gettid));
    pthread_t const handle = ::pthread_self();
    {
        SCOPED_TRACE("read");
        auto pipe = make_io_pipe();
        ASSERT_TRUE(pipe.read.is_valid());
        // The write end is released into the helper, which writes only after the signal was
        // handled and then closes it, so read_all must retry after EINTR to get the text and the
        // end of file.
        auto helper = interrupt_when_blocked(self, handle, [fd = pipe.write.release()] {
            (void)support::write_all(fd, "after the signal");
            ::close(fd);
        });
        auto read = support::read_all(pipe.read.get(), 100);
        helper.join();
        EXPECT_TRUE(s_interrupted);
        ASSERT_FALSE(read.is_error()) << read.error().detail;
        EXPECT_EQ(read.value(), "after the signal");
    }
    {
        SCOPED_TRACE("write");
        s_interrupted = false;
        auto pipe = make_io_pipe();
        ASSERT_TRUE(pipe.read.is_valid());
        // A full pipe, so the next write blocks before it takes anything.
        int const flags = ::fcntl(pipe.write.get(), F_GETFL);
        ::fcntl(pipe.write.get(), F_SETFL, flags | O_NONBLOCK);
        std::size_t filled = 0;
        char const chunk[4096] = {};
        // With O_NONBLOCK the loop writes until the pipe refuses more, counting what it took;
        // blocking mode comes back so write_all blocks next.
        for (ssize_t n; (n = ::write(pipe.write.get(), chunk, sizeof chunk)) > 0;)
            filled += static_cast<std::size_t>(n);
        ::fcntl(pipe.write.get(), F_SETFL, flags);
        std::string drained;
        // The helper drains only after the signal and reads until end of file, which comes when
        // the write end is reset after write_all returns, so the drained size must be the fill
        // plus the four bytes of "tail".
        auto helper = interrupt_when_blocked(self, handle, [&drained, fd = pipe.read.get()] {
            if (auto all = support::read_all(fd, 1 << 20); !all.is_error())
                drained = all.release_value();
        });
        auto written = support::write_all(pipe.write.get(), "tail");
        pipe.write.reset();
        helper.join();
        EXPECT_TRUE(s_interrupted);
        ASSERT_FALSE(written.is_error()) << written.error().detail;
        EXPECT_EQ(drained.size(), filled + 4);
        EXPECT_EQ(drained.substr(filled), "tail");
    }
}

TEST(FdIo, FailuresCarryTheirErrno)
{
    IgnoredSigpipe ignored;
    struct Case {
        char const* name;
        std::function<std::optional<Error>(IoPipe&)> run;
        int error_number;
    };
    // Turns a result into its error, or nothing when the call succeeded, so every case goes
    // through the same checks.
    auto error_of = [](auto result) -> std::optional<Error> {
        if (!result.is_error())
            return std::nullopt;
        return result.release_error();
    };
    Case const cases[] = {
        { "read from a descriptor open for writing",
            [&](IoPipe& pipe) { return error_of(support::read_all(pipe.write.get(), 10)); }, EBADF },
        { "write to a descriptor open for reading",
            [&](IoPipe& pipe) { return error_of(support::write_all(pipe.read.get(), "x")); }, EBADF },
        { "write to a pipe whose reader is gone",
            [&](IoPipe& pipe) {
                // With the reader closed and SIGPIPE ignored, the write fails with EPIPE instead
                // of ending the program.
                pipe.read.reset();
                return error_of(support::write_all(pipe.write.get(), "x"));
            },
            EPIPE },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto pipe = make_io_pipe();
        ASSERT_TRUE(pipe.read.is_valid());
        auto error = c.run(pipe);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code, ErrorCode::Io);
        EXPECT_FALSE(error->user_text.empty());
        // The detail must hold the system's text for the expected errno, such as strerror(EBADF)
        // for the first two cases.
        EXPECT_NE(error->detail.find(std::strerror(c.error_number)), std::string::npos) << error->detail;
    }
}
