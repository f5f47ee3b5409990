/*
 * Checks the pure rules behind reach. These cover reading this computer's name and its peers from
 * the tool's status JSON, building and parsing https addresses and ports, and choosing the https
 * port from the serve status. They also cover finding the approval address in the tool's output
 * and assembling the list `discover` answers with. Each test runs a table of cases under
 * `SCOPED_TRACE`, so a failure names its case. Every malformed input shown here maps to an empty
 * or absent result rather than an error.
 */
#include "reach/discover.h"
#include "reach/serve_port.h"
#include "reach/tailnet_status.h"

#include <gtest/gtest.h>

namespace {

using Json = nlohmann::json;

// Minimal status of a running backend whose own name is `dns_name`, which may be any JSON value.
Json running(Json dns_name)
{
    return Json { { "BackendState", "Running" }, { "Self", { { "DNSName", std::move(dns_name) } } } };
}

TEST(TailnetRules, SelfName)
{
    struct Case {
        char const* name;
        Json status;
        std::optional<std::string> expected;
    };
    // One byte over the 63-byte label limit probed below.
    std::string const long_label(64, 'a');
    // A name is accepted only when `BackendState` is the text `Running`; it comes back lowercased
    // with all trailing dots removed. Each label must be 1 to 63 bytes long and must not begin
    // with a hyphen, and underscores are refused.
    Case const cases[] = {
        { "lowered, trailing dots gone", running("Parvel-Dev.Tail0000.TS.NET.."), "parvel-dev.tail0000.ts.net" },
        { "not running", Json { { "BackendState", "Stopped" }, { "Self", { { "DNSName", "a.ts.net." } } } },
            std::nullopt },
        { "state not a text", Json { { "BackendState", true }, { "Self", { { "DNSName", "a.ts.net." } } } },
            std::nullopt },
        { "63 bytes in a label", running(std::string(63, 'a') + ".ts.net."), std::string(63, 'a') + ".ts.net" },
        { "64 bytes in a label", running(long_label + ".ts.net."), std::nullopt },
        { "label begins with a hyphen", running("-a.ts.net."), std::nullopt },
        { "empty label", running("a..ts.net"), std::nullopt },
        { "underscore", running("a_b.ts.net"), std::nullopt },
        { "only dots", running("..."), std::nullopt },
        { "name not a text", running(7), std::nullopt },
        { "no Self", Json { { "BackendState", "Running" } }, std::nullopt },
        { "not an object", Json::array(), std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reach::tailnet_self_name(c.status), c.expected);
    }
    // The whole name is capped at 253 characters: labels of 63, 63, 63 and 61 plus three dots make
    // 253 and pass, while 62 in the last label makes 254 and fails.
    EXPECT_TRUE(reach::is_dns_name(
        std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd')));
    EXPECT_FALSE(reach::is_dns_name(
        std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd')));
}

TEST(TailnetRules, AddressesAndPorts)
{
    // Port 443 is left out of the address; any other port is appended.
    EXPECT_EQ(reach::tailnet_https_url("parvel-dev.ts.net", 443), "https://parvel-dev.ts.net");
    EXPECT_EQ(reach::tailnet_https_url("parvel-dev.ts.net", 8443), "https://parvel-dev.ts.net:8443");
    struct Case {
        char const* address;
        std::optional<std::uint16_t> port;
    };
    Case const cases[] = {
        { "https://parvel-dev.ts.net", std::nullopt },
        { "https://parvel-dev.ts.net:8443", 8443 },
        { "http://127.0.0.1:+4321", 4321 },
        { "http://127.0.0.1:0", 0 },
        { "http://127.0.0.1:65536", std::nullopt },
        { "http://127.0.0.1:", std::nullopt },
        { "http://127.0.0.1:12a", std::nullopt },
        { "localhost", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(reach::port_after_last_colon(c.address), c.port);
        // Where no port is written, the published https port is 443; an explicit 0 stays 0.
        EXPECT_EQ(reach::published_https_port(c.address), c.port.value_or(443));
    }
}

TEST(TailnetRules, HttpsPortFromTheServeStatus)
{
    std::string const self = "parvel-dev.ts.net";
    std::string const target = "http://127.0.0.1:4321";
    auto web = [&](std::uint16_t port, Json handlers) {
        return Json { { self + ":" + std::to_string(port), { { "Handlers", std::move(handlers) } } } };
    };
    auto proxy = [](std::string to) { return Json { { "/", { { "Proxy", std::move(to) } } } }; };
    // A handler proxying to another local port, which marks a port as used by something else.
    Json const elsewhere = proxy("http://127.0.0.1:9999");
    struct Case {
        char const* name;
        std::optional<Json> status;
        std::optional<reach::OwnHandler> own;
        std::optional<std::uint16_t> expected;
    };
    // 443 is kept unless this host's Web entry there proxies elsewhere, has handlers that aren't
    // an object, or a bare TCP entry holds it. In those cases 8443 is tried, and when both are
    // taken there is no port. An unreadable or non-object status counts as nothing served, a
    // trailing slash still matches the target, and other hosts' entries are ignored.
    Case const cases[] = {
        { "unreadable", std::nullopt, std::nullopt, 443 },
        { "nothing served", Json::object(), std::nullopt, 443 },
        { "not an object", Json(nullptr), std::nullopt, 443 },
        { "same target with a slash",
            Json { { "Web", web(443, proxy(target + "/")) }, { "TCP", { { "443", { { "HTTPS", true } } } } } },
            std::nullopt, 443 },
        { "no handlers yet", Json { { "Web", web(443, Json::object()) } }, std::nullopt, 443 },
        { "handlers not an object", Json { { "Web", web(443, Json::array()) } }, std::nullopt, 8443 },
        { "proxied elsewhere", Json { { "Web", web(443, elsewhere) } }, std::nullopt, 8443 },
        { "one of two handlers elsewhere",
            Json { { "Web",
                web(443,
                    Json { { "/", { { "Proxy", target } } }, { "/x", { { "Proxy", "http://127.0.0.1:1" } } } }) } },
            std::nullopt, 8443 },
        { "both taken", Json { { "Web", web(443, elsewhere) }, { "TCP", { { "8443", Json::object() } } } },
            std::nullopt, std::nullopt },
        { "TCP only", Json { { "TCP", { { "443", Json::object() } } } }, std::nullopt, 8443 },
        { "another host's entry", Json { { "Web", { { "other.ts.net:443", { { "Handlers", elsewhere } } } } } },
            std::nullopt, 443 },
        { "own old handler replaced", Json { { "Web", web(443, elsewhere) } },
            reach::OwnHandler { 443, "http://127.0.0.1:9999/" }, 443 },
        { "own port tried first", Json::object(), reach::OwnHandler { 8443, "http://127.0.0.1:9999" }, 8443 },
        { "own port unreadable status", std::nullopt, reach::OwnHandler { 8443, "http://127.0.0.1:9999" }, 8443 },
        { "own port taken by another", Json { { "Web", web(8443, proxy("http://127.0.0.1:1")) } },
            reach::OwnHandler { 8443, "http://127.0.0.1:9999" }, 443 },
    };
    // With an `OwnHandler`, its port is tried first. It is kept when free, when the status is
    // unreadable, or when it still proxies to the old own target (trailing slash ignored); if
    // another target holds it, the choice falls back to 443.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reach::choose_https_port(c.status, self, target, c.own), c.expected);
    }
}

TEST(TailnetRules, LoginUrl)
{
    struct Case {
        char const* name;
        char const* text;
        std::optional<std::string> expected;
    };
    // The first address starting with the login prefix is taken, and trailing `)`, `,` and `.` are
    // cut. It must not follow other text directly, as after `see:`. The host must be followed by
    // `/`, so both the bare host and a longer host name are refused.
    Case const cases[] = {
        { "trailing punctuation", "To authenticate, visit:\n\n\thttps://login.tailscale.com/a/1f2e3d),.\n",
            "https://login.tailscale.com/a/1f2e3d" },
        { "first of two", "https://login.tailscale.com/f/serve?node=n1 https://login.tailscale.com/a/2",
            "https://login.tailscale.com/f/serve?node=n1" },
        { "the prefix alone", "go to https://login.tailscale.com/ now", "https://login.tailscale.com/" },
        { "shorter than the prefix", "https://login.tailscale.com", std::nullopt },
        { "inside a word", "see:https://login.tailscale.com/a/1", std::nullopt },
        { "another host", "https://login.tailscale.com.example/a/1", std::nullopt },
        { "nothing", "Serve started and running in the background.", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reach::find_login_url(c.text), c.expected);
    }
}

TEST(TailnetRules, PeerFilter)
{
    std::string const own = "parvel-me.tail0000.ts.net";
    auto peer = [](Json host, Json dns, Json online = true) {
        return Json { { "DNSName", std::move(dns) }, { "HostName", std::move(host) }, { "Online", std::move(online) } };
    };
    struct Case {
        char const* name;
        Json peer;
        std::optional<std::string> expected;
    };
    // A peer qualifies when its host name, in any case, is the product word alone or followed by a
    // hyphen, and `Online` is the boolean true. Its DNS name is then returned lowercased without
    // the trailing dot. This computer, compared without regard to case, and names that break the
    // DNS rules are dropped.
    Case const cases[] = {
        { "the product word", peer("parvel", "parvel.tail0000.ts.net."), "parvel.tail0000.ts.net" },
        { "capitalised with a hyphen", peer("PARVEL-Studio", "Studio.Tail0000.TS.net."), "studio.tail0000.ts.net" },
        { "word without hyphen", peer("parvelous", "parvelous.tail0000.ts.net"), std::nullopt },
        { "another program", peer("laptop", "laptop.tail0000.ts.net"), std::nullopt },
        { "offline", peer("parvel-a", "a.tail0000.ts.net", false), std::nullopt },
        { "online not a boolean", peer("parvel-a", "a.tail0000.ts.net", "true"), std::nullopt },
        { "this computer", peer("parvel-me", "Parvel-Me.tail0000.ts.net."), std::nullopt },
        { "invalid name", peer("parvel-a", "a_b.tail0000.ts.net"), std::nullopt },
        { "no host name", Json { { "DNSName", "a.ts.net" }, { "Online", true } }, std::nullopt },
        { "not an object", Json::array(), std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reach::tailnet_peer_address(c.peer, own), c.expected);
    }
}

TEST(TailnetRules, TailnetAddresses)
{
    Json peers = Json::object();
    // Peer names start with a capital W to show that addresses come back lowercased.
    for (auto name : { "g", "c", "e", "a", "f", "b", "d" })
        peers[std::string("node-") + name] = { { "DNSName", std::string("W") + name + ".tail0000.ts.net." },
            { "HostName", std::string("parvel-") + name }, { "Online", true } };
    // The published home is also a peer: it sorts first among them and is listed once.
    peers["home"] = { { "DNSName", "parvel.tail0000.ts.net" }, { "HostName", "parvel" }, { "Online", true } };
    Json status { { "CurrentTailnet", { { "MagicDNSSuffix", "Tail0000.ts.net." } } }, { "Peer", peers },
        { "Self", { { "DNSName", "me.tail0000.ts.net." } } } };
    // At most five addresses come back. The home address, built from the suffix lowercased and
    // without its dot, leads and appears once even though it is also a peer; peers a to d follow,
    // and e, f and g fall beyond the limit.
    std::vector<std::string> const expected = { "https://parvel.tail0000.ts.net", "https://wa.tail0000.ts.net",
        "https://wb.tail0000.ts.net", "https://wc.tail0000.ts.net", "https://wd.tail0000.ts.net" };
    EXPECT_EQ(reach::tailnet_addresses(status), expected);

    // This computer is the published home: no published-home address, peers still listed.
    status["Self"]["DNSName"] = "Parvel.tail0000.ts.net.";
    status["Peer"].erase("home");
    // With the home address gone, five peers fill the list, so `we` now appears.
    EXPECT_EQ(reach::tailnet_addresses(status),
        (std::vector<std::string> { "https://wa.tail0000.ts.net", "https://wb.tail0000.ts.net",
            "https://wc.tail0000.ts.net", "https://wd.tail0000.ts.net", "https://we.tail0000.ts.net" }));

    // No suffix and no peers object: nothing; nothing at all: nothing.
    EXPECT_TRUE(
        reach::tailnet_addresses(Json { { "CurrentTailnet", { { "MagicDNSSuffix", 3 } } }, { "Peer", Json::array() } })
            .empty());
    EXPECT_TRUE(reach::tailnet_addresses(Json::object()).empty());

    // The local address comes first as `here`, each tailnet address follows as `tailnet`, and with
    // neither the list is empty.
    EXPECT_EQ(reach::discovered_servers("http://127.0.0.1:4321", { "https://parvel.ts.net" }),
        (Json::array({ { { "server", "http://127.0.0.1:4321" }, { "where", "here" } },
            { { "server", "https://parvel.ts.net" }, { "where", "tailnet" } } })));
    EXPECT_EQ(reach::discovered_servers(std::nullopt, {}), Json::array());
}

}
