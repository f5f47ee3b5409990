/*
 * Checks parse_command_line against a table of argument lists. Each known option alone maps to its
 * mode. Everything else gives no mode: no argument, two options, a repeated option, other letter
 * case, an attached value, a trailing space, a word without dashes, or an empty argument.
 */
#include "capture/command_line.h"

#include <gtest/gtest.h>

#include <vector>

using capture::Mode;

TEST(CaptureCommandLine, AcceptsExactlyOneKnownOption)
{
    struct Case {
        char const* name;
        std::vector<char const*> args;
        std::optional<Mode> expected;
    };
    Case const cases[] = {
        { "self-test", { "--self-test" }, Mode::SelfTest },
        { "view only", { "--share" }, Mode::Share },
        { "with control", { "--share-control" }, Mode::ShareControl },
        { "no argument", {}, std::nullopt },
        { "both share options", { "--share", "--share-control" }, std::nullopt },
        { "option twice", { "--share", "--share" }, std::nullopt },
        { "other letter case", { "--Share" }, std::nullopt },
        { "with a value", { "--share=1" }, std::nullopt },
        { "trailing space", { "--share " }, std::nullopt },
        { "another word", { "share" }, std::nullopt },
        { "empty argument", { "" }, std::nullopt },
    };
    for (auto const& c : cases) {
        // The trace tags any failure with the case name, so rows of the table can be told apart.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(capture::parse_command_line(c.args), c.expected);
    }
}
