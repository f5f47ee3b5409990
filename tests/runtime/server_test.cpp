/*
 * Each test drives the runtime program's server mode the way the application does. The fixture
 * makes a private runtime folder with a home directory (the working directory) and a web
 * directory, then writes an empty control file so the runtime records a transcript. `start` spawns
 * the server, writes the ticket line and closes standard input, then polls the health route until
 * it answers. Tests then query it over HTTP and check the replies. Some rewrite the control file
 * to reshape later replies, and some read the transcript and recorded violations the runtime kept
 * for this folder.
 */
#include "runtime/runtime_harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <thread>

namespace runtime_test {
namespace {

namespace fs = std::filesystem;

// Only used to build /org/<id>/… page paths in the handover test; the server is expected to send
// back the same path as the redirect target.
constexpr char const* organisation = "0b6a6f1e-3c2d-4e5f-8a9b-1c2d3e4f5a6b";

// `m_port` and `m_ticket` are set when the fixture is built, so each test gets its own port and
// ticket. `m_server` is declared last, so it is destroyed first: its `Child` destructor kills and
// reaps the server before `m_folder` is destroyed.
class RuntimeServer : public testing::Test {
protected:
    void SetUp() override
    {
        // The home directory becomes the server's working directory (see `spawn_server`). The test
        // reads server-written state such as .parvel/home-instance-id from under it.
        m_home = m_folder.dir() / "data" / "home";
        m_web = m_folder.dir() / "web";
        fs::create_directories(m_home);
        fs::create_directories(m_web);
        std::ofstream(m_web / "index.html") << "<p>家</p>";
        // A control file, even an empty one, turns the transcript on.
        m_folder.write_control(Json::object());
    }

    // Only spawns the server; the ticket line is left to the caller.
    // `RefusesToServeWithoutAGoodTicket` relies on this to feed bad input. The supervisor pid
    // travels only through `packaged_server_env`; the ticket line always names this test process.
    std::unique_ptr<Child> spawn_server(pid_t supervisor)
    {
        return std::make_unique<Child>(Child::Options {
            .argv = { m_folder.program().string(), "server", "--host", "127.0.0.1", "--port", std::to_string(m_port),
                "--native-computer-control" },
            .env = packaged_server_env(m_web, supervisor),
            .cwd = m_home,
        });
    }

    // Starts the server with the ticket line the application writes and waits until it is ready.
    void start(pid_t supervisor = getpid())
    {
        m_server = spawn_server(supervisor);
        // The ticket line is one compact JSON object ending in a line feed. Closing standard input
        // straight after lets the server see the end of its input.
        m_server->write(Json { { "parent_pid", getpid() }, { "ticket", m_ticket } }.dump() + "\n");
        m_server->close_stdin();
        // Polls every 20 ms for up to 10 s. If the server has already exited, `wait(0ms)` yields
        // its status, and the assertion fails with its standard error instead of waiting out the
        // deadline. An `ASSERT` here only leaves `start`, so callers wrap it in
        // `ASSERT_NO_FATAL_FAILURE`.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto reply = http(m_port, "GET", "/api/health/quick");
            if (reply && reply->status == 200)
                return;
            ASSERT_FALSE(m_server->wait(0ms)) << m_server->read_stderr();
            std::this_thread::sleep_for(20ms);
        }
        FAIL() << "the server did not become ready";
    }

    std::optional<HttpReply> get(
        std::string const& target, std::vector<std::pair<std::string, std::string>> headers = {})
    {
        return http(m_port, "GET", target, std::move(headers));
    }

    // `owner_key()` is the value the server gets as PARVEL_API_TOKEN; the transcript test checks
    // this against the start event's environment.
    static std::pair<std::string, std::string> bearer() { return { "Authorization", "Bearer " + owner_key() }; }

    RuntimeFolder m_folder;
    fs::path m_home;
    fs::path m_web;
    uint16_t m_port = free_port();
    std::string m_ticket = random_ticket();
    std::unique_ptr<Child> m_server;
};

TEST_F(RuntimeServer, AnswersInstanceAccountAndIdentityAsTheApplicationReadsThem)
{
    // Written before `start`, so the setup file already exists when the server starts. Its
    // `ownerDisplayName` and `step` reappear in the /api/app/me reply.
    fs::create_directories(m_home / ".parvel");
    std::ofstream(m_home / ".parvel" / "desktop-setup.json")
        << R"({"ownerDisplayName":"Standalone installer fixture","step":"purpose"})";
    ASSERT_NO_FATAL_FAILURE(start());

    auto instance = get("/api/instance");
    ASSERT_TRUE(instance);
    EXPECT_EQ(instance->status, 200);
    EXPECT_EQ(instance->headers["connection"], "close");
    // Content-Length must equal the body's byte count, so a body with non-ASCII text would still
    // be counted in bytes.
    EXPECT_EQ(instance->headers["content-length"], std::to_string(instance->body.size()));
    EXPECT_EQ(instance->headers["access-control-allow-origin"], "*")
        << "the desktop client's pages read it from their own scheme";
    // The preflight is answered with 204 and the same open origin, so a cross-scheme page can make
    // the call.
    auto preflight = http(m_port, "OPTIONS", "/api/instance", {});
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 204);
    EXPECT_EQ(preflight->headers["access-control-allow-origin"], "*");
    // Compared as whole JSON, so an extra or missing member fails. `url` must carry the fixture's
    // own port.
    EXPECT_EQ(Json::parse(instance->body),
        (Json { { "api", 1 }, { "minApi", 1 }, { "name", "Parvel" }, { "ownerClaim", false },
            { "url", "http://127.0.0.1:" + std::to_string(m_port) }, { "version", "9.8.7" } }));

    auto me = get("/api/app/me", { bearer() });
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, 200);
    EXPECT_EQ(Json::parse(me->body),
        (Json { { "desktopSetup", { { "step", "purpose" } } },
            { "user", { { "email", "" }, { "name", "Standalone installer fixture" } } } }));
    // Missing credentials and a well-formed but wrong 64-character bearer are both refused with
    // 401.
    EXPECT_EQ(get("/api/app/me")->status, 401);
    EXPECT_EQ(get("/api/app/me", { { "Authorization", "Bearer " + std::string(64, 'd') } })->status, 401);
    EXPECT_EQ(get("/onboarding")->status, 200);

    auto identity = Json::parse(get("/api/computers/identity")->body);
    EXPECT_EQ(identity["features"], Json::array({ "control-only" }));
    EXPECT_EQ(identity["protocol_min"], 1);
    EXPECT_EQ(identity["protocol_max"], 1);
    // Stream extraction reads the file's first whitespace-separated word, so trailing newlines in
    // the stored id do not matter.
    std::ifstream stored(m_home / ".parvel" / "home-instance-id");
    std::string stored_id;
    stored >> stored_id;
    EXPECT_EQ(identity["home_instance_id"], stored_id) << "the identity must survive restarts";

    // An empty list means the runtime saw nothing from the server that breaks its protocol rules.
    EXPECT_EQ(m_folder.violations(), std::vector<std::string> {});
}

TEST_F(RuntimeServer, HandoverCodeSignsTheWindowInOnce)
{
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(http(m_port, "POST", "/api/auth/handover")->status, 401);
    auto handover = http(m_port, "POST", "/api/auth/handover", { bearer() });
    ASSERT_TRUE(handover);
    ASSERT_EQ(handover->status, 200);
    std::string code = Json::parse(handover->body)["code"];
    EXPECT_GE(code.size(), 20u);
    // The code may use only letters, digits, `-` and `_`, so it fits in a URL path without
    // escaping.
    EXPECT_EQ(
        code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);

    auto home_page = "/org/" + std::string(organisation) + "/home";
    EXPECT_EQ(get(home_page)->headers["location"], "/login") << "not signed in yet";

    auto login = get("/api/auth/handover/" + code);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 302);
    EXPECT_EQ(login->headers["location"], home_page);
    std::string cookie = login->headers["set-cookie"];
    // Keeps only `name=value` before the first `;`. If there is no `;`, `find` gives npos and the
    // whole header is kept.
    cookie = cookie.substr(0, cookie.find(';'));
    // `rfind` starting at 0 only matches at position 0, so this is a prefix check.
    ASSERT_EQ(cookie.rfind("parvel_session=", 0), 0u) << cookie;

    // Spending the code a second time must not sign in again.
    EXPECT_NE(get("/api/auth/handover/" + code)->status, 302) << "a code is good for one login";

    auto page = get(home_page, { { "Cookie", cookie } });
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("已登录"), std::string::npos);
    // The signed-in home page must link to these native routes.
    for (auto const* link : { "/onboarding/native-model-settings", "/api/computers/downloads/" })
        EXPECT_NE(page->body.find(link), std::string::npos) << link;
    auto sessions = get("/org/" + std::string(organisation) + "/codex-sessions", { { "Cookie", cookie } });
    for (auto const* link : { "/settings/native-open-opencode/", "/settings/native-open-opencode-desktop/",
             "/settings/native-open-codex/" })
        EXPECT_NE(sessions->body.find(link), std::string::npos) << link;
    EXPECT_NE(get("/org/" + std::string(organisation) + "/settings/about", { { "Cookie", cookie } })
                  ->body.find("/settings/native-check-update"),
        std::string::npos);
}

TEST_F(RuntimeServer, NativePairingSpendsTheStartTicketOnce)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::string connector_id(32, 'e');
    std::string body = Json { { "connector_id", connector_id }, { "name", "这台电脑" } }.dump();
    // Every call sends the same body; only the `Native` ticket changes.
    auto pair = [&](std::string const& ticket) {
        return http(m_port, "POST", "/api/computers/native-pair",
            { { "Authorization", "Native " + ticket }, { "Content-Type", "application/json" } }, body);
    };
    // A wrong ticket is tried first. The valid ticket still working afterwards shows a refusal
    // does not spend it.
    EXPECT_EQ(pair(random_ticket())->status, 403);
    auto paired = pair(m_ticket);
    ASSERT_EQ(paired->status, 200);
    Json reply = Json::parse(paired->body);
    // The reply has exactly six members. The three epoch and principal fields must be 32
    // characters each; the token must be at least 32.
    EXPECT_EQ(reply.size(), 6u) << reply;
    EXPECT_EQ(reply["connector_id"], connector_id);
    EXPECT_EQ(reply["home_instance_id"], Json::parse(get("/api/computers/identity")->body)["home_instance_id"]);
    for (auto const* name : { "paired_principal_id", "credential_epoch", "trust_epoch" })
        EXPECT_EQ(reply[name].get<std::string>().size(), 32u) << name;
    EXPECT_GE(reply["token"].get<std::string>().size(), 32u);
    EXPECT_EQ(pair(m_ticket)->status, 403) << "the ticket is spent";
}

TEST_F(RuntimeServer, RefusesToServeWithoutAGoodTicket)
{
    struct Case {
        char const* name;
        std::string input;
    };
    // Each case differs from a presumed good line in one point. That good line is `pvl_` plus 64
    // lower-case hexadecimal characters, with a numeric `parent_pid`.
    std::string hex(64, 'a');
    Case const cases[] = {
        { "no line at all", "" },
        { "not JSON", "ticket\n" },
        { "upper-case hexadecimal", R"({"parent_pid":1,"ticket":"pvl_)" + std::string(64, 'A') + "\"}\n" },
        { "63 hexadecimal characters", R"({"parent_pid":1,"ticket":"pvl_)" + hex.substr(1) + "\"}\n" },
        { "another prefix", R"({"parent_pid":1,"ticket":"nst_)" + hex + "\"}\n" },
        { "parent_pid as text", R"({"parent_pid":"1","ticket":"pvl_)" + hex + "\"}\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server is started on the same port for each case. Its `Child` is destroyed at
        // the end of each pass, so no process survives into the next case.
        auto server = spawn_server(getpid());
        server->write(c.input);
        server->close_stdin();
        // The default 10 s wait must end with a nonzero status. The health probe must then find
        // nothing listening.
        auto status = server->wait();
        ASSERT_TRUE(status);
        EXPECT_NE(*status, 0);
        EXPECT_NE(server->read_stderr().find("本机启动票据不可用，服务未启动"), std::string::npos);
        EXPECT_FALSE(http(m_port, "GET", "/api/health/quick"));
    }
}

TEST_F(RuntimeServer, ControlFileShapesRepliesAtEveryRequest)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // Written after the server is running; the next request must already follow it. `merge`
    // overlays members onto the normal reply. `count: 1` limits the 500 to the first matching
    // request.
    m_folder.write_control({ { "server",
        { { "routes",
            { { "GET /api/instance", { { "merge", { { "version", "0.0.1" } } } } },
                { "GET /api/app/me", { { "status", 500 }, { "count", 1 } } } } } } } });
    auto instance = Json::parse(get("/api/instance")->body);
    EXPECT_EQ(instance["version"], "0.0.1");
    EXPECT_EQ(instance["name"], "Parvel");
    EXPECT_EQ(get("/api/app/me", { bearer() })->status, 500);
    EXPECT_EQ(get("/api/app/me", { bearer() })->status, 200) << "only the first request";
    // The overridden /api/app/me reply carries no open-origin header here. A replaced
    // /api/instance reply still must.
    EXPECT_FALSE(get("/api/app/me", { bearer() })->headers.contains("access-control-allow-origin"));
    m_folder.write_control({ { "server",
        { { "routes", { { "GET /api/instance", { { "status", 404 }, { "body", { { "name", "Other" } } } } } } } } } });
    EXPECT_EQ(get("/api/instance")->headers["access-control-allow-origin"], "*") << "a replaced reply is as readable";

    std::string long_body(16385, 'x');
    // `raw` sends the bytes as given, including a malformed status line. A trailing `*` matches
    // any target under /api/app/. `headers` sets reply headers. `text` sends a plain body.
    // `silent` closes the connection without replying.
    m_folder.write_control({ { "server",
        { { "routes",
            { { "GET /api/instance", { { "raw", "HTTP/1.1 +200 OK\r\n\r\n{}" } } },
                { "GET /api/app/*", { { "status", 503 }, { "body", { { "busy", true } } } } },
                { "POST /api/auth/handover",
                    { { "status", 302 }, { "headers", { { "Location", "/elsewhere" } } },
                        { "body", { { "code", "x" } } } } },
                { "GET /api/health/quick", { { "text", long_body } } },
                { "GET /onboarding", { { "silent", true } } } } } } } });
    EXPECT_EQ(get("/api/instance")->raw, "HTTP/1.1 +200 OK\r\n\r\n{}");
    auto busy = get("/api/app/authorize-requests", { bearer() });
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->body, R"({"busy":true})");
    auto redirect = http(m_port, "POST", "/api/auth/handover", { bearer() });
    EXPECT_EQ(redirect->status, 302);
    EXPECT_EQ(redirect->headers["location"], "/elsewhere");
    EXPECT_EQ(redirect->body, R"({"code":"x"})");
    // 16385 bytes is one more than 16 KiB; the whole body must arrive.
    EXPECT_EQ(get("/api/health/quick")->body.size(), 16385u);
    EXPECT_FALSE(get("/onboarding")) << "closed without a reply";
}

TEST_F(RuntimeServer, KeepsTheLastGoodControlWhileTheFileIsHalfWritten)
{
    ASSERT_NO_FATAL_FAILURE(start());
    Json const control { { "server",
        { { "routes", { { "GET /api/instance", { { "merge", { { "version", "0.0.1" } } } } } } } } } };
    m_folder.write_control(control);
    EXPECT_EQ(Json::parse(get("/api/instance")->body)["version"], "0.0.1");

    // What a reader sees while a writer has truncated the file and written only part of it.
    std::string const text = control.dump();
    // Covers an empty file and the first half of valid JSON. Neither may replace the last good
    // control, and the server must stay alive.
    for (auto const& torn : { std::string(), text.substr(0, text.size() / 2) }) {
        SCOPED_TRACE(torn);
        // Writes the control file directly with truncation, to reproduce what a reader can meet in
        // the middle of a write.
        std::ofstream(m_folder.dir() / "runtime-control.json", std::ios::binary | std::ios::trunc) << torn;
        auto instance = get("/api/instance");
        ASSERT_TRUE(instance) << "the server answers";
        EXPECT_EQ(Json::parse(instance->body)["version"], "0.0.1");
        EXPECT_FALSE(m_server->wait(0ms)) << m_server->read_stderr();
    }

    // A complete empty object parses, so it replaces the overrides and the normal version returns.
    m_folder.write_control(Json::object());
    EXPECT_NE(Json::parse(get("/api/instance")->body)["version"], "0.0.1") << "a whole file counts again";
}

TEST_F(RuntimeServer, TranscriptHoldsTheTicketLineAndEveryRequest)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // The body puts `name` before `connector_id`, so its members are not in byte order.
    // `connector_id` is deliberately too short; only the transcript is checked, not the reply.
    http(m_port, "POST", "/api/computers/native-pair",
        { { "Authorization", "Native " + m_ticket }, { "Content-Type", "application/json" } },
        R"({"name":"这台电脑","connector_id":"x"})");
    // `events("start")` records the argv, working directory and environment of the process. The
    // local `start` shadows the fixture method, which is no longer called after this point.
    auto start = m_folder.events("start").at(0);
    EXPECT_EQ(start["argv"][1], "server");
    EXPECT_EQ(fs::path(start["cwd"].get<std::string>()), m_home);
    EXPECT_EQ(start["env"]["PARVEL_API_TOKEN"], owner_key());

    auto stdin_lines = m_folder.events("stdin");
    ASSERT_EQ(stdin_lines.size(), 1u);
    // The recorded line is the ticket line without its line feed. Exactly one `stdin_end` event
    // confirms that standard input was closed once.
    EXPECT_EQ(
        stdin_lines[0]["line"], "{\"parent_pid\":" + std::to_string(getpid()) + ",\"ticket\":\"" + m_ticket + "\"}");
    EXPECT_EQ(m_folder.events("stdin_end").size(), 1u);

    Json pairing;
    // The last request to the pairing route wins, though only one is sent.
    for (auto const& request : m_folder.events("request"))
        if (request["target"] == "/api/computers/native-pair")
            pairing = request;
    ASSERT_FALSE(pairing.is_null());
    EXPECT_EQ(pairing["method"], "POST");
    EXPECT_EQ(pairing["body"], R"({"name":"这台电脑","connector_id":"x"})");
    EXPECT_EQ(pairing["headers"][0], Json::array({ "Host", "127.0.0.1:" + std::to_string(m_port) }));
    EXPECT_EQ(m_folder.violations(), std::vector<std::string> { "native pairing body is not compact JSON" })
        << "members out of byte order are a protocol fault";

    http(m_port, "GET", "/api/health/quick", { { "Host", "localhost:" + std::to_string(m_port) } });
    EXPECT_EQ(
        m_folder.violations().back(), "Host is not 127.0.0.1:" + std::to_string(m_port) + " on GET /api/health/quick");
}

TEST_F(RuntimeServer, ConnectorAsksTheLocalHomeForItsIdentity)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // The same program in connector mode, run with the application's cleared environment in the
    // runtime folder.
    Child connector(
        { .argv = { m_folder.program().string(), "computer-connector" }, .env = cleared_env(), .cwd = m_folder.dir() });
    connector.write(Json { { "allow_loopback_http", true }, { "operation", "identity" },
                        { "origin", "http://127.0.0.1:" + std::to_string(m_port) } }
                        .dump()
        + "\n");
    // The reply line is read while standard input is still open. Only then is input closed, and
    // the connector must exit 0.
    auto line = connector.read_line();
    ASSERT_TRUE(line);
    connector.close_stdin();
    EXPECT_EQ(connector.wait(), 0);
    Json identity = Json::parse(*line);
    EXPECT_EQ(identity["type"], "identity");
    // The connector's identity must match what the server reports directly.
    EXPECT_EQ(identity["home_instance_id"], Json::parse(get("/api/computers/identity")->body)["home_instance_id"]);
}

TEST_F(RuntimeServer, EndsWhenTheSupervisorIsGone)
{
    // A /bin/sleep child stands as the supervisor, and its pid reaches the server through the
    // environment. `reset()` destroys the `Child`, which kills and reaps it. The server then has 5
    // s to exit.
    auto supervisor = std::make_unique<Child>(Child::Options { .argv = { "/bin/sleep", "60" }, .env = {}, .cwd = {} });
    ASSERT_NO_FATAL_FAILURE(start(supervisor->pid()));
    supervisor.reset();
    EXPECT_TRUE(m_server->wait(5s)) << "the server outlived its supervisor";
}

}
}
