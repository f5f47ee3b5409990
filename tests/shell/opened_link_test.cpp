/*
 * Checks the two link parsers against tables of accepted and refused texts. `parse_pair_link`
 * yields a normalised server origin and code. `parse_connect_link` yields the trimmed text
 * unchanged, or nothing.
 */
#include "shell/opened_link.h"

#include <gtest/gtest.h>

using shell::PairLink;
using shell::parse_connect_link;
using shell::parse_pair_link;

TEST(OpenedLink, PairLinks)
{
    struct Case {
        std::string_view name;
        std::string text;
        std::optional<PairLink> expected;
    };
    Case const cases[] = {
        { "port 8443 and trailing slash, lower-case code",
            "parvel://pair?server=https%3A%2F%2FHome.Example.com%3A8443%2F&link=abcdefgh2345",
            PairLink { "https://home.example.com:8443", "ABCDEFGH2345" } },
        { "default port dropped", "parvel://pair?server=https://home.example.com:443&link=ABCDEFGH2345",
            PairLink { "https://home.example.com", "ABCDEFGH2345" } },
        { "keys in the other order, path /", "parvel://pair/?link=ABCDEFGH2345&server=https://h.example",
            PairLink { "https://h.example", "ABCDEFGH2345" } },
        { "scheme in upper case", "PARVEL://pair?server=https://h.example&link=ABCDEFGH2345",
            PairLink { "https://h.example", "ABCDEFGH2345" } },
        { "surrounding white space", "  parvel://pair?server=https://h.example&link=ABCDEFGH2345\n",
            PairLink { "https://h.example", "ABCDEFGH2345" } },
        { "http server", "parvel://pair?server=http://h.example&link=ABCDEFGH2345", std::nullopt },
        { "server with user", "parvel://pair?server=https://me@h.example&link=ABCDEFGH2345", std::nullopt },
        { "server with path", "parvel://pair?server=https://h.example/x&link=ABCDEFGH2345", std::nullopt },
        { "server with query", "parvel://pair?server=https://h.example/%3Fa%3D1&link=ABCDEFGH2345", std::nullopt },
        { "code of 11", "parvel://pair?server=https://h.example&link=ABCDEFGH234", std::nullopt },
        { "code of 13", "parvel://pair?server=https://h.example&link=ABCDEFGH23456", std::nullopt },
        { "code with 0", "parvel://pair?server=https://h.example&link=ABCDEFGH2340", std::nullopt },
        { "code with 1", "parvel://pair?server=https://h.example&link=ABCDEFGH2341", std::nullopt },
        { "code with 8", "parvel://pair?server=https://h.example&link=ABCDEFGH2348", std::nullopt },
        { "code with 9", "parvel://pair?server=https://h.example&link=ABCDEFGH2349", std::nullopt },
        { "third key", "parvel://pair?server=https://h.example&link=ABCDEFGH2345&x=1", std::nullopt },
        { "link twice", "parvel://pair?server=https://h.example&link=ABCDEFGH2345&link=ABCDEFGH2345", std::nullopt },
        { "no server", "parvel://pair?link=ABCDEFGH2345", std::nullopt },
        { "fragment", "parvel://pair?server=https://h.example&link=ABCDEFGH2345#x", std::nullopt },
        { "other path", "parvel://pair/x?server=https://h.example&link=ABCDEFGH2345", std::nullopt },
        { "other host", "parvel://pairs?server=https://h.example&link=ABCDEFGH2345", std::nullopt },
        { "other scheme", "parvelx://pair?server=https://h.example&link=ABCDEFGH2345", std::nullopt },
        { "space inside", "parvel://pair?server=https://h.example&link=ABCD EFGH2345", std::nullopt },
    };
    // `SCOPED_TRACE` names the case in any failure message.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_pair_link(c.text), c.expected);
    }
}

TEST(OpenedLink, ConnectLinks)
{
    std::string const long_tail(2048 - std::string("parvel://connect?").size(), 'a');
    struct Case {
        std::string_view name;
        std::string text;
        std::optional<std::string> expected;
    };
    // Only the ends are trimmed, including a tab and U+3000 (three bytes in UTF-8); letter case is
    // kept. Inside the link, any space, U+00A0 or U+0085 refuses it. `connect` may follow two or
    // three slashes but not four, and must not run on into more letters. Text that is only white
    // space, and pair links, give nothing.
    Case const cases[] = {
        { "plain", "parvel://connect", "parvel://connect" },
        { "kept in its letter case", "PARVEL://Connect?server=https://H.example#token=x",
            "PARVEL://Connect?server=https://H.example#token=x" },
        { "three slashes", "parvel:///connect/", "parvel:///connect/" },
        { "fragment", "parvel://connect#claim=abc", "parvel://connect#claim=abc" },
        { "trimmed", "\t parvel://connect?x=1 \u3000", "parvel://connect?x=1" },
        { "2048 bytes", "parvel://connect?" + long_tail, "parvel://connect?" + long_tail },
        { "2049 bytes", "parvel://connect?" + long_tail + "a", std::nullopt },
        { "followed by letters", "parvel://connector", std::nullopt },
        { "four slashes", "parvel:////connect", std::nullopt },
        { "space inside", "parvel://connect?x=a b", std::nullopt },
        { "no-break space inside", "parvel://connect?x=a\u00a0b", std::nullopt },
        { "C1 control inside", "parvel://connect?x=a\u0085b", std::nullopt },
        { "empty", "   ", std::nullopt },
        { "pairing host", "parvel://pair?server=https://h.example&link=ABCDEFGH2345", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_connect_link(c.text), c.expected);
    }
}
