/*
 * Checks validate_home_origin against a table of addresses. It trims spaces, lowercases the host
 * and drops a trailing slash, giving the origin form. It accepts https up to 2048 bytes with no
 * path, query, fragment or user. Plain http is accepted only when the address equals the given
 * local origin, and only then is allow_loopback_http true.
 */
#include "connector/home_address.h"
#include "connector/texts.h"

#include <gtest/gtest.h>

using namespace connector;

namespace {

TEST(HomeAddress, Rules)
{
    std::optional<std::string> const local = "http://127.0.0.1:4312";
    std::string const long_host = "https://" + std::string(2048 - 8 - 4, 'a') + ".com";
    struct Case {
        char const* name;
        std::string address;
        std::optional<std::string> local;
        std::string_view text; // empty: accepted
        std::string origin;
        bool loopback;
    };
    // The local home is accepted only by exact match: the name localhost, another port, or no
    // local origin at all are each refused as plain http. A bare "?" or "#" already counts as an
    // extra.
    Case const cases[] = {
        { "https with a trailing slash", " https://Home.Example/ ", local, {}, "https://home.example", false },
        { "https with a port", "https://home.example:8443", local, {}, "https://home.example:8443", false },
        { "the local home", "http://127.0.0.1:4312", local, {}, "http://127.0.0.1:4312", true },
        { "the local home by name", "http://localhost:4312", local, texts::plain_http_refused, {}, false },
        { "the local home stopped", "http://127.0.0.1:4312", std::nullopt, texts::plain_http_refused, {}, false },
        { "another local port", "http://127.0.0.1:4313", local, texts::plain_http_refused, {}, false },
        { "2048 bytes", long_host, local, {}, long_host, false },
        { "2049 bytes", long_host + "m", local, texts::home_address_too_long, {}, false },
        { "a path", "https://home.example/app", local, texts::home_address_extras, {}, false },
        { "a query", "https://home.example/?a=1", local, texts::home_address_extras, {}, false },
        { "a fragment", "https://home.example#x", local, texts::home_address_extras, {}, false },
        { "an empty query", "https://home.example?", local, texts::home_address_extras, {}, false },
        { "an empty fragment", "https://home.example#", local, texts::home_address_extras, {}, false },
        { "an empty fragment after the slash", "https://home.example/#", local, texts::home_address_extras, {}, false },
        { "a user", "https://me@home.example", local, texts::home_address_extras, {}, false },
        { "not a URL", "home.example", local, texts::home_address_incomplete, {}, false },
        { "plain http elsewhere", "http://home.example", local, texts::home_address_not_https, {}, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = validate_home_origin(c.address, c.local);
        ASSERT_EQ(checked.is_error(), !c.text.empty());
        if (checked.is_error()) {
            EXPECT_EQ(checked.error().user_text, c.text);
            continue;
        }
        EXPECT_EQ(checked.value().origin, c.origin);
        EXPECT_EQ(checked.value().allow_loopback_http, c.loopback);
    }
}

}
