/*
 * Tests the loopback HTTP client. local_http_request sends a plain request and returns the status
 * and a text body. local_http_post performs a JSON exchange that judges the reply and reports its
 * own error texts. The file also covers parse_http_reply, probe_loopback_port and
 * is_loopback_port_url. ScriptedServer provides a replying or silent peer on a free port and
 * records the bytes it received. The raw listener helpers set SO_REUSEADDR, as servers do, so the
 * tests can check that port probing still sees such a port as taken.
 */
#include "backend/loopback_client.h"

#include "backend/scripted_server.h"
#include "backend/texts.h"
#include "support/unique_fd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace backend;
using namespace std::chrono_literals;

namespace {

// Takes the address and port in host byte order and converts both to network order; port 0 lets
// the kernel choose a free port at bind.
sockaddr_in ipv4_address(in_addr_t address, std::uint16_t port)
{
    sockaddr_in socket_address {};
    socket_address.sin_family = AF_INET;
    socket_address.sin_addr.s_addr = htonl(address);
    socket_address.sin_port = htons(port);
    return socket_address;
}

// A listener on any free port of `address` that sets SO_REUSEADDR, as servers do.
UniqueFd reusing_listener(in_addr_t address)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int reuse = 1;
    auto socket_address = ipv4_address(address, 0);
    // Any failing step aborts the test process, because every caller needs a socket that is really
    // listening.
    if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0
        || ::bind(fd.get(), reinterpret_cast<sockaddr const*>(&socket_address), sizeof socket_address) != 0
        || ::listen(fd.get(), 4) != 0)
        std::abort();
    return fd;
}

// Reads back the port the kernel assigned when the socket was bound to port 0.
std::uint16_t bound_port(UniqueFd const& fd)
{
    sockaddr_in socket_address {};
    socklen_t length = sizeof socket_address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&socket_address), &length);
    return ntohs(socket_address.sin_port);
}

std::string reply_with_body(std::string const& status_line, std::string const& body)
{
    // The reply has no Content-Length, so the body is whatever follows the blank line.
    return status_line + "\r\nContent-Type: application/json\r\n\r\n" + body;
}

}

TEST(LoopbackClient, SendsExactRequestBytes)
{
    {
        auto server = ScriptedServer::replying("HTTP/1.1 200 OK\r\n\r\nfine");
        auto reply = local_http_request(server.port(), "GET", "/api/health/quick", std::nullopt);
        ASSERT_FALSE(reply.is_error()) << reply.error().detail;
        EXPECT_EQ(reply.value().status, 200);
        EXPECT_EQ(reply.value().body, "fine");
        // The client sends Content-Length: 0 and Connection: close even on a GET, and with no
        // token it sends no Authorization header; the Host header includes the port.
        EXPECT_EQ(server.request(),
            "GET /api/health/quick HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port())
                + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    {
        auto server = ScriptedServer::replying("HTTP/1.1 401 Unauthorized\r\n\r\n");
        auto reply = local_http_request(server.port(), "POST", "/api/auth/handover", "k3y");
        ASSERT_FALSE(reply.is_error());
        EXPECT_EQ(reply.value().status, 401);
        // local_http_request sends its token with the Bearer scheme.
        EXPECT_EQ(server.request(),
            "POST /api/auth/handover HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port())
                + "\r\nAuthorization: Bearer k3y\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    {
        auto server = ScriptedServer::replying(reply_with_body("HTTP/1.1 200 OK", R"({"ok":true})"));
        nlohmann::json body = { { "name", "书房" }, { "connector_id", "abc" } };
        // local_http_post sends its token with the Native scheme. nlohmann::json keeps object keys
        // sorted, so connector_id is written before name.
        auto reply = local_http_post(server.port(), "POST", "/api/computers/native-pair", "pvl_x", body);
        ASSERT_FALSE(reply.is_error()) << reply.error().user_text;
        EXPECT_EQ(reply.value().body, nlohmann::json({ { "ok", true } }));
        // Content-Length counts bytes, so "书房" adds its six UTF-8 bytes and not two characters.
        std::string const sent_body = R"({"connector_id":"abc","name":"书房"})";
        EXPECT_EQ(server.request(),
            "POST /api/computers/native-pair HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port())
                + "\r\nAuthorization: Native pvl_x\r\nContent-Type: application/json\r\nContent-Length: "
                + std::to_string(sent_body.size()) + "\r\nConnection: close\r\n\r\n" + sent_body);
    }
    {
        auto server = ScriptedServer::replying(reply_with_body("HTTP/1.1 200 OK", "{}"));
        // Even with no body, the JSON exchange still declares Content-Type: application/json and
        // Content-Length: 0.
        auto reply = local_http_post(server.port(), "GET", "/api/computers/identity", std::nullopt, std::nullopt);
        ASSERT_FALSE(reply.is_error());
        EXPECT_EQ(server.request(),
            "GET /api/computers/identity HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port())
                + "\r\nContent-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
}

TEST(LoopbackClient, SplitsReplies)
{
    struct Case {
        char const* name;
        std::string reply;
        std::optional<std::uint16_t> status;
        std::string body;
    };
    // Cases covered: the status is the number after the version; a leading '+' is accepted; the
    // range is 0 to 65535; the body is everything after the first blank line, later blank lines
    // included. A missing blank line gives an empty body, and leading white space and a tab
    // separator are both tolerated.
    Case const cases[] = {
        { "plain", "HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody\r\n\r\nmore", 200, "body\r\n\r\nmore" },
        { "plus sign", "HTTP/1.1 +200 OK\r\n\r\nx", 200, "x" },
        { "no blank line", "HTTP/1.1 204 No Content\r\nA: b\r\n", 204, "" },
        { "status only", "HTTP/1.1 503", 503, "" },
        { "largest status", "HTTP/1.1 65535 X\r\n\r\n", 65535, "" },
        { "letters", "HTTP/1.1 2OO OK\r\n\r\n", std::nullopt, "" },
        { "too large", "HTTP/1.1 65536 X\r\n\r\n", std::nullopt, "" },
        { "negative", "HTTP/1.1 -1 X\r\n\r\n", std::nullopt, "" },
        { "sign alone", "HTTP/1.1 + X\r\n\r\n", std::nullopt, "" },
        { "no status", "HTTP/1.1\r\n\r\n", std::nullopt, "" },
        { "empty", "", std::nullopt, "" },
        { "leading white space", "  HTTP/1.1\t404\r\n\r\n", 404, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_http_reply(c.reply);
        // Parsing succeeds exactly when a status is expected; status and body are compared only
        // then.
        ASSERT_EQ(parsed.has_value(), c.status.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->status, *c.status);
            EXPECT_EQ(parsed->body, c.body);
        }
    }
}

TEST(LoopbackClient, PlainRequestReturnsEveryStatusAndRefusesUnreadableReplies)
{
    {
        // A plain request returns a 3xx status as a value, unlike the JSON exchange below, which
        // refuses it.
        auto server = ScriptedServer::replying(reply_with_body("HTTP/1.1 302 Found", R"({"a":1})"));
        auto reply = local_http_request(server.port(), "GET", "/", std::nullopt);
        ASSERT_FALSE(reply.is_error());
        EXPECT_EQ(reply.value().status, 302);
    }
    {
        auto server = ScriptedServer::replying("HTTP/1.1 +200 OK\r\n\r\n");
        auto reply = local_http_request(server.port(), "GET", "/", std::nullopt);
        ASSERT_FALSE(reply.is_error());
        EXPECT_EQ(reply.value().status, 200);
    }
    {
        auto server = ScriptedServer::replying("garbage");
        auto reply = local_http_request(server.port(), "GET", "/", std::nullopt);
        ASSERT_TRUE(reply.is_error());
        EXPECT_EQ(reply.error().user_text, texts::reply_unparsable);
    }
    {
        // A body that is not valid UTF-8 is refused by a plain request with its own text, not
        // treated as unparsable.
        auto server = ScriptedServer::replying("HTTP/1.1 200 OK\r\n\r\n\xff\xfe");
        auto reply = local_http_request(server.port(), "GET", "/", std::nullopt);
        ASSERT_TRUE(reply.is_error());
        EXPECT_EQ(reply.error().user_text, texts::loopback_reply_not_text);
    }
}

TEST(LoopbackClient, JsonExchangeJudgesReplies)
{
    struct Case {
        char const* name;
        std::string reply;
        std::optional<std::string_view> failure;
        std::uint16_t status = 0;
    };
    std::string const head = "HTTP/1.1 200 OK\r\n\r\n";
    // A reply of exactly 16,384 bytes is allowed; one byte more is not.
    std::string const filler_json = "\"" + std::string(16384 - head.size() - 2, 'a') + "\"";
    Case const cases[] = {
        { "exactly the limit", head + filler_json, std::nullopt, 200 },
        { "one byte over", head + filler_json + " ", texts::exchange_too_long },
        { "redirect with JSON", reply_with_body("HTTP/1.1 302 Found", "{}"), texts::exchange_redirect_refused },
        { "redirect 399", reply_with_body("HTTP/1.1 399 X", "{}"), texts::exchange_redirect_refused },
        { "error status returned", reply_with_body("HTTP/1.1 409 Conflict", R"({"e":1})"), std::nullopt, 409 },
        { "no blank line", "HTTP/1.1 200 OK\r\nA: b\r\n", texts::exchange_reply_invalid },
        { "empty body", head, texts::exchange_reply_invalid },
        { "body not JSON", head + "<html>", texts::exchange_reply_invalid },
        { "no status", "nonsense", texts::exchange_reply_invalid },
        { "not UTF-8", head + "\"\xff\"", texts::exchange_reply_invalid },
        { "plus status", "HTTP/1.1 +200 OK\r\n\r\n[]", std::nullopt, 200 },
        { "nested past the depth limit", head + std::string(5000, '[') + std::string(5000, ']'),
            texts::exchange_reply_invalid },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = ScriptedServer::replying(c.reply);
        // Every case sends the same request, a GET with no token and no body; only the scripted
        // reply varies.
        auto reply = local_http_post(server.port(), "GET", "/api/computers/identity", std::nullopt, std::nullopt);
        if (c.failure) {
            ASSERT_TRUE(reply.is_error());
            EXPECT_EQ(reply.error().user_text, *c.failure);
        } else {
            ASSERT_FALSE(reply.is_error()) << reply.error().user_text;
            EXPECT_EQ(reply.value().status, c.status);
        }
    }
}

TEST(LoopbackClient, SilentPeersTimeOut)
{
    {
        auto server = ScriptedServer::silent();
        // A silent peer exceeds the 150 ms read limit and reports ErrorCode::TimedOut.
        auto reply = local_http_request(server.port(), "GET", "/", std::nullopt, { .read = 150ms });
        ASSERT_TRUE(reply.is_error());
        EXPECT_EQ(reply.error().code, ErrorCode::TimedOut);
        EXPECT_EQ(reply.error().user_text, texts::loopback_timed_out);
    }
    {
        // Silence longer than one socket step.
        auto server = ScriptedServer::silent();
        // socket_step limits a single wait. Silence longer than one step fails the read even
        // though the 10 s overall deadline is still far off.
        auto reply = local_http_post(
            server.port(), "GET", "/", std::nullopt, std::nullopt, { .overall = 10s, .socket_step = 150ms });
        ASSERT_TRUE(reply.is_error());
        EXPECT_EQ(reply.error().user_text, texts::exchange_read_failed);
    }
    {
        // A peer that never stops sending runs into the overall deadline although no single
        // read waits (the size limit is lifted so that the deadline is what ends it).
        ScriptedServer server(ScriptedServer::Script { { std::string(4096, 'x') }, 0ms, false, true });
        auto reply = local_http_post(server.port(), "GET", "/", std::nullopt, std::nullopt,
            { .overall = 200ms, .socket_step = 5s, .max_reply_bytes = SIZE_MAX });
        ASSERT_TRUE(reply.is_error());
        // The last read is cut to what is left of the deadline; when the peer is slow to refill
        // the socket in that moment, the read times out first, which reads as a failed read.
        EXPECT_THAT(reply.error().user_text,
            testing::AnyOf(testing::Eq(texts::exchange_too_late), testing::Eq(texts::exchange_read_failed)));
    }
}

TEST(LoopbackClient, RefusedConnections)
{
    // Port 0 makes the probe return a port it found free and then released, so nothing listens
    // there and a connect is refused.
    auto free_port = probe_loopback_port(0);
    ASSERT_FALSE(free_port.is_error());
    ASSERT_NE(free_port.value(), 0);

    auto plain = local_http_request(free_port.value(), "GET", "/", std::nullopt);
    ASSERT_TRUE(plain.is_error());
    EXPECT_EQ(plain.error().user_text, texts::loopback_connect_failed);
    // The detail carries the system's wording for the refusal, which includes "refused".
    EXPECT_NE(plain.error().detail.find("refused"), std::string::npos) << plain.error().detail;

    auto exchange = local_http_post(free_port.value(), "GET", "/", std::nullopt, std::nullopt);
    ASSERT_TRUE(exchange.is_error());
    // The JSON exchange reports the same refusal with its own text.
    EXPECT_EQ(exchange.error().user_text, texts::exchange_no_answer);
}

TEST(LoopbackClient, ProbesPorts)
{
    auto server = ScriptedServer::silent();
    // The silent server still holds its listening port, so the probe fails with a detail that says
    // "in use".
    auto taken = probe_loopback_port(server.port());
    ASSERT_TRUE(taken.is_error());
    EXPECT_NE(taken.error().detail.find("in use"), std::string::npos) << taken.error().detail;

    // Listeners that allow address reuse themselves, as servers do, still hold their port.
    for (auto const address : { INADDR_LOOPBACK, INADDR_ANY }) {
        SCOPED_TRACE(address);
        auto listener = reusing_listener(address);
        EXPECT_TRUE(probe_loopback_port(bound_port(listener)).is_error());
    }

    auto any = probe_loopback_port(0);
    ASSERT_FALSE(any.is_error());
    // The probe does not keep the port.
    auto again = probe_loopback_port(any.value());
    ASSERT_FALSE(again.is_error());
    EXPECT_EQ(again.value(), any.value());
}

TEST(LoopbackClient, PortOfAStoppedServerIsFreeDespiteItsClosedConnections)
{
    auto listener = reusing_listener(INADDR_LOOPBACK);
    auto const port = bound_port(listener);
    {
        // The server ends the exchange first, as an HTTP server with "Connection: close" does, so
        // its side of the connection lingers in TIME_WAIT on the server's port.
        UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        auto address = ipv4_address(INADDR_LOOPBACK, port);
        // connect succeeds before accept4 because the kernel completes the handshake into the
        // listen backlog.
        ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address), 0);
        UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(accepted);
        accepted.reset();
        char byte;
        // recv returns 0 only after the server's close has arrived, so the server side is the one
        // that closed first.
        ASSERT_EQ(::recv(client.get(), &byte, 1, 0), 0) << "the server's close reached the client";
    }
    // After this line nothing listens on the port; only the closed connection remains on it.
    listener.reset();

    auto probed = probe_loopback_port(port);
    // The probe must treat the port as free despite that leftover connection.
    ASSERT_FALSE(probed.is_error()) << probed.error().detail;
    EXPECT_EQ(probed.value(), port);
}

TEST(LoopbackClient, RecognisesLoopbackPortUrls)
{
    struct Case {
        char const* url;
        bool expected;
    };
    Case const cases[] = {
        { "http://127.0.0.1:8123/autorizar?req=x", true },
        { "http://127.0.0.1:8123", true },
        { "http://localhost:8123/", false },
        { "https://127.0.0.1:8123/", false },
        { "http://127.0.0.1/", false },
        { "http://127.0.0.1:8124/", false },
        { "http://user@127.0.0.1:8123/", false },
        { "http://user:pw@127.0.0.1:8123/", false },
        { "not a url", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_loopback_port_url(c.url, 8123), c.expected);
    }
}

TEST(LoopbackClient, PlainRequestsAreBoundedInSizeAndTime)
{
    struct Case {
        char const* name;
        ScriptedServer::Script script;
        LoopbackLimits limits;
        ErrorCode code;
        std::string_view text;
    };
    // A byte at a time, each well within the read limit, for far longer than the test may run.
    std::vector<std::string> trickle(100000, "x");
    trickle.front() = "HTTP/1.1 200 OK\r\n";
    // Both size cases report InvalidData with the same text: 65536 bytes with no head under the
    // default cap, and 19 + 2000 bytes against a cap of 1000.
    Case const cases[] = {
        { "a reply without end", { { std::string(65536, 'x') }, 0ms, false, true }, {}, ErrorCode::InvalidData,
            texts::loopback_reply_too_long },
        { "a reply longer than its cap", { { "HTTP/1.1 200 OK\r\n\r\n" + std::string(2000, 'x') } },
            { .max_reply_bytes = 1000 }, ErrorCode::InvalidData, texts::loopback_reply_too_long },
        { "a trickling reply", { trickle, 50ms }, { .read = 600s, .overall = 500ms }, ErrorCode::TimedOut,
            texts::loopback_timed_out },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.script);
        auto reply = local_http_request(server.port(), "GET", "/api/health/quick", std::nullopt, c.limits);
        ASSERT_TRUE(reply.is_error());
        EXPECT_EQ(reply.error().code, c.code);
        EXPECT_EQ(reply.error().user_text, c.text);
    }
}
