#include "support/home_origin.h"

#include <gtest/gtest.h>

using namespace support;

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
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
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
