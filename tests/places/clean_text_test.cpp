/*
 * Checks clean_text against a table. Control characters such as tab, line feed, DEL and the C1
 * range are dropped before the length limit applies. The limit counts characters rather than
 * bytes. Spaces and the no-break space survive, and a malformed byte becomes U+FFFD.
 */
#include "places/clean_text.h"

#include <gtest/gtest.h>

using places::clean_text;

TEST(CleanText, RemovesControlCharactersThenCuts)
{
    // Alternating "a" with a three-byte CJK character means a byte-based cut would land inside a
    // character; the expected text is the first 80 of the same pattern.
    std::string hundred;
    for (int i = 0; i < 100; ++i)
        hundred += (i % 2 ? "家" : "a");
    std::string first_eighty;
    for (int i = 0; i < 80; ++i)
        first_eighty += (i % 2 ? "家" : "a");

    struct Case {
        std::string_view name;
        std::string text;
        std::size_t max;
        std::string expected;
    };
    Case const cases[] = {
        { "tab, line feed and U+0085 removed", "a\tb\nc\u0085d", 80, "abcd" },
        { "DEL and C1 removed, no-break space kept", "x\u007fy\u009f\u00a0z", 80, "xy\u00a0z" },
        { "100 characters cut to 80", hundred, 80, first_eighty },
        { "controls do not count towards the limit", "\n\n\nabc", 3, "abc" },
        { "cut counts characters, not bytes", "张三丰", 2, "张三" },
        { "surrounding spaces are kept", " 名 ", 80, " 名 " },
        { "emoji is one character", "🏠🏠", 1, "🏠" },
        { "malformed byte becomes a replacement character", std::string("a\xff") + "b", 80, "a\uFFFDb" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clean_text(c.text, c.max), c.expected);
    }
}
