/*
 * Tests fetching a service's model list. validate_model_base_url checks the id, key and address
 * and picks which key to send; fetch_model_list sends GET to the base path plus /models and turns
 * the reply into ids; list_models loads the stored settings before doing both. A ScriptedServer on
 * a loopback port replays fixed HTTP bytes and records the request it got. This lets the tests
 * check the headers sent, status handling, body limits, time-outs and list parsing. ask chains
 * validation and fetch and returns the first error.
 */
#include "model_settings/model_list_fetch.h"

#include "backend/scripted_server.h"
#include "model_settings/model_commands.h"
#include "model_settings/model_env_file.h"
#include "model_settings/texts.h"
#include "support/scratch_dir.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

using namespace model_settings;
using Json = nlohmann::json;

namespace {

// Builds a whole HTTP/1.1 reply with Content-Length taken from the body and Connection: close.
// Each extra header must end in CRLF.
std::string reply(std::string status_line, std::string body, std::string extra_headers = {})
{
    return "HTTP/1.1 " + status_line + "\r\nContent-Type: application/json\r\nContent-Length: "
        + std::to_string(body.size()) + "\r\n" + extra_headers + "Connection: close\r\n\r\n" + body;
}

// A body without Content-Length, ended by closing the connection, so only the count of what
// arrives can stop it.
std::string unsized_reply(std::string body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + body;
}

// A list body padded with blanks to exactly `size` bytes.
std::string list_body_of_size(std::size_t size)
{
    std::string body = R"({"data":[{"id":"padded"}]})";
    // Blanks go in before the closing brace, so the JSON stays valid. The bare body is 26 bytes,
    // so size 30 adds 4 blanks; size must be at least 26.
    body.insert(body.size() - 1, size - body.size(), ' ');
    return body;
}

// The fields are given in order: id, base URL, key, clear-key flag.
ListModelsInput input_for(std::string base_url, std::string key = "", std::string id = "svc", bool clear_key = false)
{
    return { std::move(id), std::move(base_url), std::move(key), clear_key };
}

// The host is used exactly as given, so a test can pass a mixed-case name such as LocalHost.
std::string base(ScriptedServer const& server, std::string path = "/v1", std::string host = "127.0.0.1")
{
    return "http://" + host + ":" + std::to_string(server.port()) + path;
}

Result<std::vector<std::string>> ask(
    ListModelsInput const& input, std::vector<Profile> const& stored = {}, FetchLimits limits = {})
{
    // A validation error returns before fetch_model_list, so a refused input never reaches the
    // server.
    auto request = validate_model_base_url(input, stored);
    if (request.is_error())
        return request.release_error();
    return fetch_model_list(request.value(), limits);
}

std::string header_value(std::string const& request, std::string const& name)
{
    // Searching after a CRLF keeps the request line from matching. The 4 added below skip the
    // CRLF, the colon and the space.
    auto at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "<absent>";
    at += name.size() + 4;
    return request.substr(at, request.find("\r\n", at) - at);
}

}

TEST(ModelListFetch, SendsTheKeyOnlyWhenThereIsOne)
{
    auto const list = reply("200 OK", R"({"data":[{"id":"a"}]})");
    {
        auto server = ScriptedServer::replying(list);
        auto ids = ask(input_for(base(server)));
        ASSERT_FALSE(ids.is_error()) << ids.error().user_text << " " << ids.error().detail;
        auto request = server.request();
        EXPECT_TRUE(request.starts_with("GET /v1/models HTTP/1.1\r\n")) << request;
        EXPECT_EQ(header_value(request, "Accept"), "application/json");
        EXPECT_EQ(header_value(request, "Authorization"), "<absent>");
    }
    {
        auto server = ScriptedServer::replying(list);
        ASSERT_FALSE(ask(input_for(base(server), " sk-typed ")).is_error());
        // The typed key is sent exactly as typed, blanks included: " sk-typed " gives two spaces
        // after Bearer.
        EXPECT_EQ(header_value(server.request(), "Authorization"), "Bearer  sk-typed ");
    }
    {
        // The saved key of the same id and origin; a cleared key sends none.
        std::vector<Profile> stored;
        auto server = ScriptedServer::replying(list);
        // The stored profile has the same id and the same origin, meaning host and port, with a
        // different path, so its key is reused. Its custom headers are not sent with the list
        // request.
        stored.push_back({ "svc", base(server, "/old"), "m", "sk-saved", std::string("X-Not-Sent: 1") });
        ASSERT_FALSE(ask(input_for(base(server)), stored).is_error());
        auto request = server.request();
        EXPECT_EQ(header_value(request, "Authorization"), "Bearer sk-saved");
        EXPECT_EQ(header_value(request, "X-Not-Sent"), "<absent>");

        auto cleared = ScriptedServer::replying(list);
        stored.front().base_url = base(cleared);
        // clear_key drops the saved key, and this loopback address is then asked without any
        // Authorization header.
        ASSERT_FALSE(ask(input_for(base(cleared), "", "svc", true), stored).is_error());
        EXPECT_EQ(header_value(cleared.request(), "Authorization"), "<absent>");
    }
    {
        // localhost goes to 127.0.0.1, whatever the system resolver would say.
        auto server = ScriptedServer::replying(list);
        // LocalHost in mixed case must still reach the loopback server.
        ASSERT_FALSE(ask(input_for(base(server, "/v1", "LocalHost"))).is_error());
    }
}

TEST(ModelListFetch, RefusesBeforeAnyRequest)
{
    // The first stored profile's key contains CRLF, so reusing it must be refused rather than sent
    // as an injected header.
    std::vector<Profile> const stored { { "svc", "https://api.example.com/v1", "m", "sk\r\nX-Injected: 1",
                                            std::nullopt },
        { "other", "https://api.example.com/v1", "m", "sk-other", std::nullopt } };
    struct Case {
        std::string_view name;
        ListModelsInput input;
        std::string_view expected;
    };
    // The address must be under 2049 bytes before trimming: 30 blanks, 21 address characters and
    // 1998 blanks make 2049, and the case fails. A remote https service with no usable key gives
    // key_required, and clear_key wins even over a typed key.
    Case const cases[] = {
        { "bad id", input_for("http://127.0.0.1:1/v1", "", "a.b"), texts::fetch_input_invalid },
        { "key with a line feed", input_for("http://127.0.0.1:1/v1", "k\n"), texts::fetch_input_invalid },
        { "key over 16384 bytes", input_for("http://127.0.0.1:1/v1", std::string(16385, 'k')),
            texts::fetch_input_invalid },
        { "saved key with a line break", input_for("https://api.example.com/v2"), texts::fetch_input_invalid },
        { "another id's saved key is not used", input_for("https://api.example.com/v1", "", "third"),
            texts::key_required },
        { "saved key of another origin", input_for("https://api.example.com:444/v1"), texts::key_required },
        { "cleared key on a remote service", input_for("https://api.example.com/v1", "typed", "other", true),
            texts::key_required },
        { "2049-byte address shorter when trimmed",
            input_for(std::string(30, ' ') + "http://127.0.0.1:1/v1" + std::string(1998, ' ')),
            texts::fetch_address_invalid },
        { "query", input_for("http://127.0.0.1:1/v1?x"), texts::fetch_address_invalid },
        { "user", input_for("http://u@127.0.0.1:1/v1"), texts::fetch_address_invalid },
        { "percent in the authority", input_for("http://127.0.0.1%3A1/v1"), texts::fetch_address_invalid },
        { "backslash", input_for("http://127.0.0.1:1/v1\\x"), texts::fetch_address_invalid },
        { "no scheme", input_for("127.0.0.1:1/v1"), texts::fetch_address_invalid },
        { "ftp", input_for("ftp://127.0.0.1:1/v1", "k"), texts::fetch_address_invalid },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = validate_model_base_url(c.input, stored);
        ASSERT_TRUE(request.is_error());
        EXPECT_EQ(request.error().user_text, c.expected);
    }
}

TEST(ModelListFetch, BuildsTheModelsPath)
{
    struct Case {
        std::string base;
        std::string expected;
    };
    // Trailing slashes collapse to one before "models", a base without a path gets "/models", and
    // blanks around the base are trimmed.
    Case const cases[] = {
        { "http://127.0.0.1:9/v1", "http://127.0.0.1:9/v1/models" },
        { "http://127.0.0.1:9/v1/", "http://127.0.0.1:9/v1/models" },
        { "http://127.0.0.1:9/v1//", "http://127.0.0.1:9/v1/models" },
        { "http://127.0.0.1:9", "http://127.0.0.1:9/models" },
        { "http://127.0.0.1:9/", "http://127.0.0.1:9/models" },
        { "  https://api.example.com/openai/v1  ", "https://api.example.com/openai/v1/models" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.base);
        auto request = validate_model_base_url(input_for(c.base, "k"), {});
        ASSERT_FALSE(request.is_error()) << request.error().user_text;
        EXPECT_EQ(request.value().url, c.expected);
    }
    // The path reaches the server as built.
    auto server = ScriptedServer::replying(reply("200 OK", R"({"data":[]})"));
    // A base path of "//" must reach the server as GET /models.
    ASSERT_FALSE(ask(input_for(base(server, "//"))).is_error());
    EXPECT_TRUE(server.request().starts_with("GET /models HTTP/1.1\r\n"));
}

TEST(ModelListFetch, MapsStatusesFromTheHeaders)
{
    struct Case {
        std::string status_line;
        std::string expected;
    };
    Case const cases[] = {
        { "302 Found", std::string(texts::fetch_redirected) },
        { "401 Unauthorized", std::string(texts::fetch_refused) },
        { "403 Forbidden", std::string(texts::fetch_refused) },
        { "402 Payment Required", texts::fetch_status(402) },
        { "404 Not Found", texts::fetch_status(404) },
        { "429 Too Many Requests", texts::fetch_status(429) },
        { "500 Internal Server Error", texts::fetch_status(500) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status_line);
        // The 302 names a server that would answer, so following it would show.
        auto target = ScriptedServer::replying(reply("200 OK", R"({"data":[{"id":"followed"}]})"));
        // The Location header names a second server that would answer 200 with "followed". Any
        // following of the 302 would therefore turn the expected error into a success.
        auto server = ScriptedServer::replying(
            reply(c.status_line, R"({"data":[{"id":"x"}]})", "Location: " + base(target) + "/models\r\n"));
        auto ids = ask(input_for(base(server)));
        ASSERT_TRUE(ids.is_error());
        EXPECT_EQ(ids.error().user_text, c.expected);
    }
}

TEST(ModelListFetch, LimitsTheBody)
{
    // The whole-request limit is 30 s, so the early refusal checked below cannot come from a
    // time-out.
    FetchLimits const limits { .connect = std::chrono::seconds(5), .whole_request = std::chrono::seconds(30) };
    {
        // Without Content-Length, only the count of bytes received bounds the body. Exactly
        // 1048576 bytes is accepted, and 1048577 is refused with list_too_large.
        auto server = ScriptedServer::replying(unsized_reply(list_body_of_size(1048576)));
        auto ids = ask(input_for(base(server)), {}, limits);
        ASSERT_FALSE(ids.is_error()) << ids.error().user_text;
        EXPECT_EQ(ids.value(), std::vector<std::string> { "padded" });
    }
    {
        auto server = ScriptedServer::replying(unsized_reply(list_body_of_size(1048577)));
        auto ids = ask(input_for(base(server)), {}, limits);
        ASSERT_TRUE(ids.is_error());
        EXPECT_EQ(ids.error().user_text, texts::list_too_large);
    }
    {
        // A declared 2 MiB is refused at the headers: the server sends no body and holds on.
        auto server = ScriptedServer(ScriptedServer::Script {
            { "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2097152\r\n\r\n" }, {}, false });
        // Finishing in under 10 s, well below the 30 s limit, shows the declared 2097152-byte
        // length was refused from the headers alone.
        auto started = std::chrono::steady_clock::now();
        auto ids = ask(input_for(base(server)), {}, limits);
        ASSERT_TRUE(ids.is_error());
        EXPECT_EQ(ids.error().user_text, texts::list_too_large);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    }
}

TEST(ModelListFetch, EndsInTheTimeOutText)
{
    // A 300 ms whole-request limit, so the stalled cases end quickly.
    FetchLimits const limits { .connect = std::chrono::seconds(5), .whole_request = std::chrono::milliseconds(300) };
    {
        // A server that accepts but never answers must end in the time-out text, not in the
        // transport-failure text.
        auto server = ScriptedServer::silent();
        auto ids = ask(input_for(base(server)), {}, limits);
        ASSERT_TRUE(ids.is_error());
        EXPECT_EQ(ids.error().user_text, texts::fetch_timed_out);
    }
    {
        // Headers, then a body that never ends.
        auto server = ScriptedServer(
            ScriptedServer::Script { { "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"data\":" }, {}, false });
        auto ids = ask(input_for(base(server)), {}, limits);
        ASSERT_TRUE(ids.is_error());
        EXPECT_EQ(ids.error().user_text, texts::fetch_timed_out);
    }
    {
        // Nobody listens: a transport failure.
        int port = 0;
        {
            // The port is taken from a server destroyed at the end of this block, so nothing is
            // listening on it when the request is made.
            auto closed = ScriptedServer::silent();
            port = closed.port();
        }
        auto ids = ask(input_for("http://127.0.0.1:" + std::to_string(port) + "/v1"), {}, limits);
        ASSERT_TRUE(ids.is_error());
        EXPECT_EQ(ids.error().user_text, texts::fetch_failed);
    }
}

TEST(ModelListFetch, ParsesTheList)
{
    struct Case {
        std::string_view name;
        std::string body;
        std::optional<std::vector<std::string>> expected; // none: the unusable-list text
    };
    // long_id is 257 characters, which the case below shows is skipped. many holds 600 entries, m0
    // to m599.
    std::string long_id(257, 'x');
    std::string many = R"({"data":[)";
    for (int i = 0; i < 600; ++i)
        many += std::string(i ? "," : "") + R"({"id":"m)" + std::to_string(i) + R"("})";
    many += "]}";
    // Ids are trimmed and deduplicated in order. Non-string ids, ids containing a tab or line
    // feed, the 257-character id, non-object entries, entries without an id and an id of only
    // U+3000 are skipped, while extra fields are allowed.
    Case const cases[] = {
        { "not JSON", "<html>", std::nullopt },
        { "data is an object", R"({"data":{"id":"a"}})", std::nullopt },
        { "top-level array", R"([{"id":"a"}])", std::nullopt },
        { "deeply nested", std::string(1000, '[') + std::string(1000, ']'), std::nullopt },
        { "empty data", R"({"data":[]})", std::vector<std::string> {} },
        { "trimmed, deduplicated, skipped",
            R"({"data":[{"id":"  a  "},{"id":"a"},{"id":7},{"id":"b\tc"},{"id":"d\ne"},{"id":")" + long_id
                + R"("},"x",{"name":"n"},{"id":"\u3000"},{"id":"ok","object":"model"}]})",
            std::vector<std::string> { "a", "ok" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto ids = parse_model_list(c.body);
        if (!c.expected) {
            ASSERT_TRUE(ids.is_error());
            EXPECT_EQ(ids.error().user_text, texts::list_unusable);
        } else {
            ASSERT_FALSE(ids.is_error());
            EXPECT_EQ(ids.value(), *c.expected);
        }
    }
    // Only the first 500 ids are kept, in order, so the last one is m499.
    auto first_500 = parse_model_list(many);
    ASSERT_FALSE(first_500.is_error());
    ASSERT_EQ(first_500.value().size(), 500u);
    EXPECT_EQ(first_500.value().back(), "m499");
}

TEST(ModelListFetch, CommandReadsTheStoredSettingsFirst)
{
    ScratchDir dir;
    SettingsHooks hooks;
    // config and data point into the scratch folder, and no model.env exists yet, so the first
    // call fetches and wraps the ids under "models".
    hooks.app_dirs = [&]() -> Result<support::AppDirs> { return support::AppDirs { dir / "config", dir / "data" }; };
    auto server = ScriptedServer::replying(reply("200 OK", R"({"data":[{"id":"m1"},{"id":"m2"}]})"));
    auto answer = list_models(hooks, input_for(base(server)));
    ASSERT_FALSE(answer.is_error()) << answer.error().user_text;
    EXPECT_EQ(answer.value(), (Json { { "models", { "m1", "m2" } } }));

    // A stored line of "{}" breaks the stored list, and the command fails with stored_list_broken
    // even though the server would answer.
    write_file(dir / "data" / "model.env", std::string(stored_profiles_prefix) + "{}\n");
    auto broken = list_models(hooks, input_for(base(server)));
    ASSERT_TRUE(broken.is_error());
    EXPECT_EQ(broken.error().user_text, texts::stored_list_broken);

    // When the app folders cannot be found, the result is settings_unreachable.
    hooks.app_dirs = []() -> Result<support::AppDirs> { return Error::make(ErrorCode::NotFound, "x"); };
    auto no_dirs = list_models(hooks, input_for(base(server)));
    ASSERT_TRUE(no_dirs.is_error());
    EXPECT_EQ(no_dirs.error().user_text, texts::settings_unreachable);
}
