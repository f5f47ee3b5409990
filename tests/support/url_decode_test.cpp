/*
 * Checks percent_decode against a table: hex escapes of either case become bytes, a plus becomes a
 * space only with PlusAsSpace::Yes, and a percent sign not followed by two hex digits is kept as
 * written.
 */
#include "support/url_decode.h"

#include <gtest/gtest.h>

TEST(UrlDecode, DecodesPercentAndFormEncoding)
{
    struct Case {
        std::string_view name, text;
        support::PlusAsSpace plus;
        std::string_view expected;
    };
    // In "%2541" the escape %25 yields a percent sign and decoding resumes after its two digits,
    // so "41" stays literal.
    Case const cases[] = {
        { "bytes of either case", "a%2Fb%2fc", support::PlusAsSpace::No, "a/b/c" },
        { "UTF-8 bytes", "%E5%AE%B6", support::PlusAsSpace::No, "家" },
        { "plus kept in paths", "a+b", support::PlusAsSpace::No, "a+b" },
        { "plus is a space in forms", "a+b%2B", support::PlusAsSpace::Yes, "a b+" },
        { "lone percent", "100%", support::PlusAsSpace::No, "100%" },
        { "one digit at the end", "%4", support::PlusAsSpace::No, "%4" },
        { "not hex", "%zz%4g", support::PlusAsSpace::No, "%zz%4g" },
        { "decoded percent is not decoded again", "%2541", support::PlusAsSpace::No, "%41" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(support::percent_decode(c.text, c.plus), c.expected);
    }
}
