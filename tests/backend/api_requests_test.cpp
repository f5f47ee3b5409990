/*
 * Checks the calls to the local backend API against a ScriptedServer that answers one canned reply
 * and records the request it got. The tests cover which replies each call accepts, the request
 * line and headers it sends, and that a malformed pairing ticket fails before any connection is
 * made.
 */
#include "backend/api_requests.h"

#include "backend/scripted_server.h"
#include "backend/texts.h"

#include <gtest/gtest.h>

using namespace backend;

namespace {

std::string json_reply(int status, std::string const& body)
{
    // The reason phrase is just X, so the calls under test must go by the status code alone.
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n\r\n" + body;
}

// The request line the peer received.
std::string request_line(ScriptedServer& server)
{
    auto request = server.request();
    // The request line ends at the first CRLF; the headers follow it.
    return request.substr(0, request.find("\r\n"));
}

}

TEST(ApiRequests, JudgesHandoverReplies)
{
    std::string const code20 = "abcdefghij-_KLMNOP12";
    struct Case {
        char const* name;
        std::string reply;
        bool accepted;
    };
    // Only a 200 reply whose code is a string of an accepted length and characters passes. Twenty
    // letters, digits, "-" and "_" work. Three or 201 characters, a number, a "/" or status 201
    // all give no_handover_code.
    Case const cases[] = {
        { "20 characters", json_reply(200, R"({"code":")" + code20 + R"("})"), true },
        { "3 characters", json_reply(200, R"({"code":"abc"})"), false },
        { "201", json_reply(201, R"({"code":")" + code20 + R"("})"), false },
        { "not a string", json_reply(200, R"({"code":12345678901234567890123})"), false },
        { "bad character", json_reply(200, R"({"code":"abcdefghij/KLMNOP1234"})"), false },
        { "201 characters", json_reply(200, R"({"code":")" + std::string(201, 'a') + R"("})"), false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = ScriptedServer::replying(c.reply);
        auto url = request_handover_url(server.port(), "owner");
        if (c.accepted) {
            ASSERT_FALSE(url.is_error());
            EXPECT_EQ(
                url.value(), "http://127.0.0.1:" + std::to_string(server.port()) + "/api/auth/handover/" + code20);
        } else {
            ASSERT_TRUE(url.is_error());
            EXPECT_EQ(url.error().user_text, texts::no_handover_code);
        }
        // Accepted or not, the request is a POST that carries the given key as a bearer token.
        auto request = server.request();
        EXPECT_TRUE(request.starts_with("POST /api/auth/handover HTTP/1.1\r\n"));
        EXPECT_NE(request.find("Authorization: Bearer owner\r\n"), std::string::npos);
    }
}

TEST(ApiRequests, CollectsAuthorizeRequests)
{
    std::string const valid(32, 'f');
    {
        auto server = ScriptedServer::replying(json_reply(
            200, R"({"requests":[{"id":"short"},{"id":")" + valid + R"("},{"id":7},"x",{"id":")" + valid + R"("}]})"));
        EXPECT_EQ(fetch_authorize_requests(server.port(), "owner"), (std::vector<std::string> { valid, valid }));
        EXPECT_EQ(request_line(server), "GET /api/app/authorize-requests HTTP/1.1");
    }
    // A non-200 status, a requests value that is not an array, or a body that is not JSON each
    // give an empty list.
    for (auto const& reply : { json_reply(401, R"({"requests":[{"id":")" + valid + R"("}]})"),
             json_reply(200, R"({"requests":{}})"), json_reply(200, "not json") }) {
        SCOPED_TRACE(reply);
        auto server = ScriptedServer::replying(reply);
        EXPECT_TRUE(fetch_authorize_requests(server.port(), "owner").empty());
    }
}

TEST(ApiRequests, LooksUpSessions)
{
    {
        auto server = ScriptedServer::replying(json_reply(200, R"({"threadId":"t1","running":false})"));
        // A session matches when its threadId equals the expected thread and running is false.
        EXPECT_TRUE(fetch_codex_session(server.port(), "k", "org", "agent", std::nullopt, "t1"));
        EXPECT_EQ(request_line(server), "GET /api/app/organizations/org/personal-codex-agent/agent/session HTTP/1.1");
    }
    {
        auto server = ScriptedServer::replying(json_reply(200, R"({"threadId":"t1","running":false})"));
        // A session id goes into the query, and thread t1 against an expected t2 does not match.
        EXPECT_FALSE(fetch_codex_session(server.port(), "k", "org", "agent", "s9", "t2"));
        EXPECT_EQ(request_line(server),
            "GET /api/app/organizations/org/personal-codex-agent/agent/session?sessionId=s9 HTTP/1.1");
    }
    {
        auto server = ScriptedServer::replying(json_reply(200, R"({"threadId":"t1","running":"false"})"));
        // running must be the boolean false; the string "false" does not match.
        EXPECT_FALSE(fetch_codex_session(server.port(), "k", "org", "agent", std::nullopt, "t1"));
    }

    std::string const session = R"({"id":"s1","nativeId":"n1","running":false,"cwd":"/home/u/p"})";
    {
        auto server = ScriptedServer::replying(json_reply(200, session));
        // fetch_opencode_session returns the session's cwd when the native id matches.
        EXPECT_EQ(
            fetch_opencode_session(server.port(), "k", "org", "s1", "n1", DesktopReadiness::NotRequired), "/home/u/p");
        EXPECT_EQ(request_line(server), "GET /api/app/organizations/org/personal-opencode/sessions/s1 HTTP/1.1");
    }
    {
        auto server = ScriptedServer::replying(json_reply(200, session));
        // Required readiness needs desktopReady to be true, which this reply lacks.
        EXPECT_FALSE(fetch_opencode_session(server.port(), "k", "org", "s1", "n1", DesktopReadiness::Required));
    }
    {
        auto server = ScriptedServer::replying(
            json_reply(200, R"({"id":"s1","nativeId":"n1","running":false,"desktopReady":true,"cwd":"/p"})"));
        EXPECT_EQ(fetch_opencode_session(server.port(), "k", "org", "s1", "n1", DesktopReadiness::Required), "/p");
    }
    {
        auto server = ScriptedServer::replying(json_reply(200, session));
        // A different native id gives no result.
        EXPECT_FALSE(fetch_opencode_session(server.port(), "k", "org", "s1", "other", DesktopReadiness::NotRequired));
    }
}

TEST(ApiRequests, ChecksTheTicketBeforeConnecting)
{
    std::string const good = "pvl_" + std::string(64, 'c');
    struct Case {
        char const* name;
        std::string ticket;
    };
    // A ticket must be "pvl_" followed by 64 lowercase hex characters; upper case, a ticket one
    // character short and another prefix all fail.
    Case const cases[] = {
        { "upper case hex", "pvl_" + std::string(64, 'C') },
        { "67 characters", good.substr(1) },
        { "other prefix", "abc_" + std::string(64, 'c') },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Port 1 has no listener: a request would fail with another text.
        auto reply = post_native_pair(1, c.ticket, "conn", "电脑");
        ASSERT_TRUE(reply.is_error());
        EXPECT_EQ(reply.error().user_text, texts::ticket_invalid);
    }

    auto server = ScriptedServer::replying(json_reply(409, R"({"error":"paired"})"));
    auto reply = post_native_pair(server.port(), good, "conn", "电脑");
    ASSERT_FALSE(reply.is_error()) << reply.error().user_text;
    // A 409 still comes back as a reply; judging the status is left to the caller.
    EXPECT_EQ(reply.value().status, 409);
    auto request = server.request();
    EXPECT_NE(request.find("Authorization: Native " + good + "\r\n"), std::string::npos);
    // The ticket goes in a Native authorization header, and the body is compact JSON with
    // connector_id before name.
    EXPECT_TRUE(request.ends_with(R"({"connector_id":"conn","name":"电脑"})"));
}
