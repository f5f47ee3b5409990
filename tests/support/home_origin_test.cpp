/*
 * Checks normalize_origin and is_loopback_http_origin against tables of cases, each run under
 * SCOPED_TRACE so that a failure names its case. An accepted address becomes a lower-case scheme
 * and host, with no path, query, fragment or empty user part. The default port (443 for https, 80
 * for http) is dropped, and leading zeros are removed from a port. International and escaped hosts
 * become their ASCII form. The address is refused with std::nullopt for plain http to a host other
 * than a loopback one, a user name or password, another scheme, a missing or malformed host, a
 * port above 65535, or a host that is not valid UTF-8.
 */
#include "support/home_origin.h"

#include <gtest/gtest.h>

using namespace support;
using namespace std::string_view_literals;

TEST(HomeOrigin, NormalizesAddresses)
{
    struct Case {
        std::string_view name, address;
        std::optional<std::string> expected;
    };
    Case const cases[] = {
        { "https with case, spaces, default port and extras", "  HTTPS://Home.Example.COM:443/a/b?q=1#frag \n",
            "https://home.example.com" },
        { "https with another port", " HTTPS://Home.Example.COM:8443/a?q#f ", "https://home.example.com:8443" },
        { "leading zeros in a port", "https://example.com:0443", "https://example.com" },
        { "ideographic spaces around", "\u3000https://example.com\u3000", "https://example.com" },
        { "localhost upper case", "http://LOCALHOST:3000/x", "http://localhost:3000" },
        { "loopback IPv4 without port", "http://127.0.0.1", "http://127.0.0.1" },
        { "loopback IPv6 with port", "http://[::1]:8080", "http://[::1]:8080" },
        { "http default port dropped", "http://localhost:80/", "http://localhost" },
        { "empty user name", "https://@example.com", "https://example.com" },
        { "plain http elsewhere", "http://example.com", std::nullopt },
        { "plain http on a LAN address", "http://192.168.1.2:3000", std::nullopt },
        { "user name", "https://ann@example.com", std::nullopt },
        { "empty user name with password", "https://:secret@example.com", std::nullopt },
        { "other scheme", "ftp://example.com", std::nullopt },
        { "unknown scheme", "parvel://pair", std::nullopt },
        { "file url without host", "file:///etc/passwd", std::nullopt },
        { "no scheme", "example.com", std::nullopt },
        { "no host", "https://", std::nullopt },
        { "space inside", "https://exa mple.com", std::nullopt },
        { "empty", "", std::nullopt },
        { "port out of range", "https://example.com:99999", std::nullopt },
        { "NUL inside", "https://good.example\0.evil.example"sv, std::nullopt },
        { "NUL at the end", "https://good.example\0"sv, std::nullopt },
        { "host not UTF-8", "https://a\xff.example", std::nullopt },
        { "escaped host not UTF-8", "https://a%FF.example", std::nullopt },
        { "Unicode host", "https://BÜCHER.example/a", "https://xn--bcher-kva.example" },
        { "the same host in punycode", "https://XN--BCHER-KVA.example", "https://xn--bcher-kva.example" },
        { "escaped Unicode host", "https://b%C3%BCcher.example:8443", "https://xn--bcher-kva.example:8443" },
        { "full-width letters", "https://\uFF45\uFF58\uFF41\uFF4D\uFF50\uFF4C\uFF45.com", "https://example.com" },
        { "ideographic full stop", "https://example\u3002com", "https://example.com" },
        { "host that maps to a slash", "https://\u2100.example", std::nullopt },
        { "escaped letter in the host", "https://ex%41mple.com", "https://example.com" },
        { "international host that spells a number", "https://\u00b9", "https://0.0.0.1" },
        { "full-width loopback address", "http://\uFF11\uFF12\uFF17.\uFF10.\uFF10.\uFF11:8123",
            "http://127.0.0.1:8123" },
        { "percent sign that escapes nothing", "https://xn%%%%%%444gg", std::nullopt },
        { "percent sign before an escape", "https://a%%41b.example", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing optionals makes a wrong string and a wrong refusal fail the same single check.
        EXPECT_EQ(normalize_origin(c.address), c.expected);
    }
}

TEST(HomeOrigin, TellsLoopbackHttpOriginsWithPort)
{
    struct Case {
        std::string_view origin;
        bool expected;
    };
    Case const cases[] = {
        { "http://localhost:3000", true },
        { "http://127.0.0.1:8080", true },
        { "http://[::1]:8080", true },
        { "http://localhost", false },
        { "https://localhost:3000", false },
        { "http://localhost.example.com:3000", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(is_loopback_http_origin(c.origin), c.expected);
    }
}
