/*
 * Table tests for the utf8 helpers: validation, trimming of Unicode white space, removal of
 * controls, replacement of malformed bytes, truncation by code point, and a round trip of append
 * and decode_next.
 */
#include "support/utf8.h"

#include <gtest/gtest.h>

using namespace support;

TEST(Utf8, Validates)
{
    struct Case {
        std::string_view name, bytes;
        bool expected;
    };
    // Each false row breaks a different rule of UTF-8, so a check of the lead byte alone would let
    // several through.
    Case const cases[] = {
        { "ascii", "plain", true },
        { "chinese and emoji", "家🏠", true },
        { "empty", "", true },
        { "lone continuation byte", "a\x80", false },
        { "truncated sequence", "\xe5\xae", false },
        { "overlong slash", "\xc0\xaf", false },
        { "surrogate", "\xed\xa0\x80", false },
        { "beyond U+10FFFF", "\xf4\x90\x80\x80", false },
        { "invalid lead byte", "\xff", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8::is_valid(c.bytes), c.expected);
    }
}

TEST(Utf8, TrimsUnicodeWhiteSpace)
{
    struct Case {
        std::string_view name, text, expected;
    };
    // Trimming steps over whole white-space code points, including multi-byte ones such as U+3000,
    // and stops at the first byte that does not decode, so " \xff " keeps the malformed byte.
    Case const cases[] = {
        { "ascii spaces and tabs", " \t\nname\r\n ", "name" },
        { "ideographic and no-break spaces", "\u3000\u00a0名字\u2003", "名字" },
        { "next line U+0085", "\u0085x\u0085", "x" },
        { "inner spaces kept", "  a b  ", "a b" },
        { "only spaces", " \u3000 ", "" },
        { "zero width space is not white space", "\u200bx", "\u200bx" },
        { "malformed byte stops trimming", " \xff ", "\xff" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8::trim_white_space(c.text), c.expected);
    }
}

TEST(Utf8, RemovesControlsReplacesMalformedBytesAndTruncates)
{
    // C1 controls such as U+0085 and U+009F are removed along with tab, newline and DEL, while
    // U+00A0 is kept.
    EXPECT_EQ(utf8::remove_control_characters("a\tb\nc\u0085d\u007fe\u009ff\u00a0g"), "abcdef\u00a0g");
    EXPECT_EQ(utf8::remove_control_characters("bad\xff"
                                              "byte"),
        "bad\uFFFDbyte");

    // Each malformed byte on its own becomes U+FFFD; controls and well-formed text stay.
    EXPECT_EQ(utf8::replace_malformed("家\t\x01"), "家\t\x01");
    // The truncated pair and the overlong pair are each replaced byte by byte, so four bytes give
    // four U+FFFD.
    EXPECT_EQ(utf8::replace_malformed("a\xe5\xae"
                                      "b\xc0\xaf"),
        "a\uFFFD\uFFFDb\uFFFD\uFFFD");

    // The count is in code points: "家的名字" is twelve bytes and keeping 2 leaves the six bytes of
    // "家的"; the four-byte emoji counts as one.
    EXPECT_EQ(utf8::truncate("家的名字", 2), "家的");
    EXPECT_EQ(utf8::truncate("🏠ab", 1), "🏠");
    EXPECT_EQ(utf8::truncate("ab", 5), "ab");
    EXPECT_EQ(utf8::truncate("ab", 0), "");
}

TEST(Utf8, EncodesAndDecodesEveryLength)
{
    // One scalar for each encoded length from one to four bytes; decode_next must leave offset
    // exactly at the end of what append wrote.
    for (char32_t scalar : { U'A', U'\u00e9', U'\u5bb6', U'\U0001F3E0' }) {
        std::string encoded;
        utf8::append(encoded, scalar);
        std::size_t offset = 0;
        EXPECT_EQ(utf8::decode_next(encoded, offset), scalar);
        EXPECT_EQ(offset, encoded.size());
    }
}
