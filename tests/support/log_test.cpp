/*
 * Checks the two stderr helpers by capturing their output with StderrPipe. log_error writes a
 * single line: a fixed prefix, the place, the error code name, and the detail if there is one.
 * log_failure writes the lead text and the error's user text, then the code and detail in
 * parentheses.
 */
#include "support/log.h"

#include "support/stderr_pipe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

TEST(Log, WritesWhereCodeAndDetailOnOneLine)
{
    struct Case {
        char const* name;
        char const* where;
        Error error;
        std::string expected;
    };
    // Each CR and LF in a detail becomes its own space. "first\nsecond\r\nthird" therefore ends up
    // as "first second  third" with two spaces, and a detail can never start a second log line.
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

TEST(Log, FixedSentencesCarryTheUserTextThenCodeAndDetail)
{
    struct Case {
        char const* name;
        char const* lead;
        Error error;
        std::string expected;
    };
    // When the user text is empty, the parenthesis follows the lead directly. An empty lead leaves
    // the user text first on the line.
    Case const cases[] = {
        { "with a detail",
            "连接后端失败: ", Error::make(ErrorCode::Failed, "后端已退出（退出码 3），详见日志", "exit 3"),
            "连接后端失败: 后端已退出（退出码 3），详见日志 (Failed: exit 3)\n" },
        { "without a detail", "无法打开窗口: ", Error::make(ErrorCode::NotFound, "没有这个窗口"),
            "无法打开窗口: 没有这个窗口 (NotFound)\n" },
        { "the text alone", "", Error::make(ErrorCode::Busy, "电脑配置忙，请重试", "lock"),
            "电脑配置忙，请重试 (Busy: lock)\n" },
        { "without a text", "Failed to setup app: ", Error::make(ErrorCode::Io, {}, "a\nb"),
            "Failed to setup app: (Io: a b)\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        StderrPipe captured;
        support::log_failure(c.lead, c.error);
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
    // Each thread's line holds 6000 copies of one letter. A line matching none of the four
    // expected lines, or a count other than 400, means that writes from two threads mixed.
    std::set<std::string> expected;
    for (int t = 0; t < thread_count; ++t)
        expected.insert("parvel: worker: Busy: " + detail_of(t));
    int lines = 0;
    std::size_t start = 0;
    for (auto end = output.find('\n'); end != std::string::npos; start = end + 1, end = output.find('\n', start)) {
        ++lines;
        ASSERT_TRUE(expected.contains(output.substr(start, end - start))) << "line " << lines << " is mixed";
    }
    // start equal to the output size means the output ends with a line feed and has no partial
    // line left.
    EXPECT_EQ(start, output.size());
    EXPECT_EQ(lines, thread_count * lines_each);
}
