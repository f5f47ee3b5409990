/*
 * Checks LineReader over a real pipe, fed either by another thread or by the test itself. next
 * waits up to its deadline and returns lines without their line feed. A line over the limit is
 * marked Cut and the rest of it is dropped. Once the writer closes, a last piece without a line
 * feed comes as StreamEnd. next_ready returns only what is already there.
 */
#include "support/line_reader.h"

#include "support/unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using support::Line;
using support::LineReader;
using Clock = std::chrono::steady_clock;

struct LinePipe {
    UniqueFd read;
    UniqueFd write;
};

LinePipe make_line_pipe()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return {};
    return { UniqueFd(ends[0]), UniqueFd(ends[1]) };
}

void write_text(int fd, std::string const& text)
{
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

std::string describe(Line const& line)
{
    // describe adds a marker for each way a line can end, so one string comparison also checks how
    // the line ended.
    switch (line.end) {
    case Line::End::Feed:
        return line.text;
    case Line::End::StreamEnd:
        return line.text + " <end>";
    case Line::End::Cut:
        return line.text + " <cut>";
    }
    return {};
}

}

// Whatever the writer sends, each line comes whole up to the limit, cut beyond it, and the last
// piece without a line feed comes at the end of the stream.
TEST(LineReader, CutsAStreamIntoLinesUpToTheLimit)
{
    struct Case {
        char const* name;
        std::string bytes;
        std::vector<std::string> expected;
    };
    // With a limit of 8, seven characters plus their line feed still fit. Eight characters already
    // fill the limit, so they come back cut. A 40-character line gives its first 8 and loses the
    // rest up to its line feed.
    Case const cases[] = {
        { "lines", "one\ntwo\n\nthree\n", { "one", "two", "", "three" } },
        { "last piece without a line feed", "one\ntwo", { "one", "two <end>" } },
        { "exactly the limit with its line feed", "1234567\nnext\n", { "1234567", "next" } },
        { "one over the limit", "12345678\nnext\n", { "12345678 <cut>", "next" } },
        { "a long line loses its rest", std::string(40, 'x') + "\nnext\n", { "xxxxxxxx <cut>", "next" } },
        { "a long last piece", std::string(40, 'y'), { "yyyyyyyy <cut>" } },
        { "nothing", "", {} },
    };
    for (auto const& c : cases) {
        // One byte per write makes the reader build each line from many reads, while one write
        // hands it everything at once. Both must give the same lines.
        for (bool byte_by_byte : { false, true }) {
            SCOPED_TRACE(std::string(c.name) + (byte_by_byte ? ", byte by byte" : ""));
            auto pipe = make_line_pipe();
            std::thread writer([fd = pipe.write.release(), bytes = c.bytes, byte_by_byte] {
                if (byte_by_byte) {
                    for (char byte : bytes)
                        (void)::write(fd, &byte, 1);
                } else {
                    (void)::write(fd, bytes.data(), bytes.size());
                }
                ::close(fd);
            });
            LineReader reader(pipe.read.get(), 8);
            std::vector<std::string> lines;
            // The loop stops when next returns nothing, which here is the end of the stream, as
            // has_ended then confirms. The ten-second deadline only bounds a stuck case.
            while (auto line = reader.next(Clock::now() + std::chrono::seconds(10)))
                lines.push_back(describe(*line));
            writer.join();
            EXPECT_TRUE(reader.has_ended());
            EXPECT_EQ(lines, c.expected);
        }
    }
}

// A deadline that passes keeps what came so far for the next call; next_ready never waits.
TEST(LineReader, KeepsAPartLineAcrossADeadlineAndNeverWaitsWhenAskedForWhatIsReady)
{
    auto pipe = make_line_pipe();
    LineReader reader(pipe.read.get(), 64);
    EXPECT_FALSE(reader.next_ready());

    write_text(pipe.write.get(), "hal");
    auto const started = Clock::now();
    // "hal" has no line feed, so next waits out the full 50 ms and keeps the three bytes. That is
    // why "half" comes back whole once "f\n" arrives.
    EXPECT_FALSE(reader.next(Clock::now() + std::chrono::milliseconds(50)));
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(50));
    EXPECT_FALSE(reader.has_ended());
    EXPECT_FALSE(reader.next_ready());

    write_text(pipe.write.get(), "f\nrest");
    auto half = reader.next_ready();
    ASSERT_TRUE(half);
    EXPECT_EQ(describe(*half), "half");
    EXPECT_FALSE(reader.next_ready());

    pipe.write.reset();
    auto rest = reader.next_ready();
    ASSERT_TRUE(rest);
    EXPECT_EQ(describe(*rest), "rest <end>");
    EXPECT_FALSE(reader.next_ready());
    EXPECT_TRUE(reader.has_ended());
}
