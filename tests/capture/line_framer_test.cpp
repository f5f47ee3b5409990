/*
 * Feeds chunks to a LineFramer and checks the status each feed returns. The framer yields a line
 * only when a chunk ends exactly with the line feed, and keeps partial input across feeds. It
 * strips only the line feed, so a carriage return stays in the line. It gives Violation for a
 * second line, for any byte after the line feed in the same chunk, or for more than 512 bytes
 * counting the line feed.
 */
#include "capture/line_framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using capture::LineFramer;
using Status = LineFramer::Status;

TEST(CaptureLineFramer, SplitsChunksIntoSingleLines)
{
    struct Step {
        std::string chunk;
        Status status;
        std::string line = {};
    };
    struct Case {
        char const* name;
        std::vector<Step> steps;
    };
    // 511 bytes plus the line feed make 512 and pass. 512 bytes still waiting for a line feed give
    // NeedMore, but the line feed then makes 513 and fails. 300 + 213 bytes reach 513 without a
    // line feed and fail at once.
    Case const cases[] = {
        { "whole line", { { "capture\n", Status::Line, "capture" } } },
        { "line split across chunks",
            { { "capt", Status::NeedMore }, { "ure", Status::NeedMore }, { "\n", Status::Line, "capture" } } },
        { "next line after an answer",
            { { "capture\n", Status::Line, "capture" }, { "control\n", Status::Line, "control" } } },
        { "two lines in one chunk", { { "capture\ncapture\n", Status::Violation } } },
        { "bytes after the line feed", { { "capture\nx", Status::Violation } } },
        { "second line started in the chunk that ends the first",
            { { "capt", Status::NeedMore }, { "ure\ncap", Status::Violation } } },
        { "carriage return stays in the line", { { "capture\r\n", Status::Line, "capture\r" } } },
        { "empty line", { { "\n", Status::Line, "" } } },
        { "511 bytes and the line feed", { { std::string(511, 'a') + "\n", Status::Line, std::string(511, 'a') } } },
        { "512 bytes without a line feed yet",
            { { std::string(512, 'a'), Status::NeedMore }, { "\n", Status::Violation } } },
        { "513 bytes at once", { { std::string(512, 'a') + "\n", Status::Violation } } },
        { "513 bytes over two chunks",
            { { std::string(300, 'a'), Status::NeedMore }, { std::string(213, 'a'), Status::Violation } } },
        { "600-byte line", { { std::string(600, 'a') + "\n", Status::Violation } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh framer per case keeps leftover bytes from one case out of the next.
        LineFramer framer;
        for (auto const& step : c.steps) {
            auto const result = framer.feed(step.chunk);
            ASSERT_EQ(result.status, step.status);
            // Only Line results carry a line, so the text is compared just for those steps.
            if (step.status == Status::Line) {
                EXPECT_EQ(result.line, step.line);
            }
        }
    }
}
