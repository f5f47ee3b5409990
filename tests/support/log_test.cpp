#include "support/log.h"

#include "support/fd_io.h"
#include "support/unique_fd.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Sends standard error into a pipe while it lives (a pipe, not a file: only a pipe cuts long
// writes of several threads into each other); finish() puts it back and answers what came.
class StderrPipe {
public:
    StderrPipe()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        m_read = UniqueFd(ends[0]);
        UniqueFd write(ends[1]);
        std::fflush(stderr);
        m_saved = UniqueFd(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
        ::dup2(write.get(), STDERR_FILENO);
        // Read as it comes, so that writers wait for a full pipe only now and then.
        m_reader = std::thread([this] {
            auto all = support::read_all(m_read.get(), 64 << 20);
            if (!all.is_error())
                m_text = all.release_value();
        });
    }
    ~StderrPipe() { (void)finish(); }
    StderrPipe(StderrPipe const&) = delete;
    StderrPipe& operator=(StderrPipe const&) = delete;

    std::string finish()
    {
        if (m_saved.is_valid()) {
            std::fflush(stderr);
            ::dup2(m_saved.get(), STDERR_FILENO);
            m_saved.reset();
        }
        if (m_reader.joinable())
            m_reader.join();
        return m_text;
    }

private:
    UniqueFd m_read;
    UniqueFd m_saved;
    std::thread m_reader;
    std::string m_text;
};

}

TEST(Log, WritesWhereCodeAndDetailOnOneLine)
{
    struct Case {
        char const* name;
        char const* where;
        Error error;
        std::string expected;
    };
    Case const cases[] = {
        { "with a detail", "record", Error::make(ErrorCode::Io, "无法读取文件。", "read /x: Permission denied"),
            "parvel: record: Io: read /x: Permission denied\n" },
        { "without a detail", "window guard", Error::make(ErrorCode::Refused, "这个窗口不能使用宿主命令"),
            "parvel: window guard: Refused\n" },
        { "line breaks in the detail", "task",
            Error::make(ErrorCode::Failed, "后台任务没有完成。", "first\nsecond\r\nthird"),
            "parvel: task: Failed: first second  third\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        StderrPipe captured;
        support::log_error(c.where, c.error);
        EXPECT_EQ(captured.finish(), c.expected);
    }
}

TEST(Log, LinesOfSeveralThreadsNeverMix)
{
    constexpr int thread_count = 4;
    constexpr int lines_each = 100;
    // Longer than a pipe takes in one piece, so only the helper's own lock keeps lines apart.
    auto detail_of = [](int thread) { return std::string(6000, static_cast<char>('a' + thread)); };
    std::string output;
    {
        StderrPipe captured;
        std::vector<std::thread> threads;
        for (int t = 0; t < thread_count; ++t) {
            threads.emplace_back([detail = detail_of(t)] {
                for (int i = 0; i < lines_each; ++i)
                    support::log_error("worker", Error::make(ErrorCode::Busy, {}, detail));
            });
        }
        for (auto& thread : threads)
            thread.join();
        output = captured.finish();
    }
    std::set<std::string> expected;
    for (int t = 0; t < thread_count; ++t)
        expected.insert("parvel: worker: Busy: " + detail_of(t));
    int lines = 0;
    std::size_t start = 0;
    for (auto end = output.find('\n'); end != std::string::npos; start = end + 1, end = output.find('\n', start)) {
        ++lines;
        ASSERT_TRUE(expected.contains(output.substr(start, end - start))) << "line " << lines << " is mixed";
    }
    EXPECT_EQ(start, output.size());
    EXPECT_EQ(lines, thread_count * lines_each);
}
