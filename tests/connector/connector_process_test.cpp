/*
 * Checks the connector child process end to end: finding its runtime, the command line,
 * environment and working folder it starts with, the size limit on its configuration line, how a
 * one-shot reply is read or refused, and how stopping escalates to a kill. The fixture gives each
 * test a scratch folder holding a RuntimeCopy whose program writes start, stdin and violation
 * events to runtime-transcript.jsonl and follows whatever section script() sets for an operation.
 * Tests start it through spawn_connector or run_connector_once with command(), then read those
 * events back. Loops delete the transcript between cases so that index 0 is always the current
 * child's record.
 */
#include "backend/runtime_copy.h"
#include "connector/connector_process.h"
#include "connector/texts.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace connector;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

class ConnectorChild : public testing::Test {
protected:
    void SetUp() override
    {
        // Some cases end the child before or right after it replies, so a write to its closed
        // input must not take the test process down with SIGPIPE.
        support::ignore_sigpipe();
        // connector_command runs the child in this folder, and
        // SeesOnlyItsOwnEnvironmentAndWorkingFolder compares the child's recorded cwd with it, so
        // the folder must exist before any spawn.
        std::filesystem::create_directories(working_dir());
    }

    std::filesystem::path working_dir() const { return m_scratch / "computer-connections"; }

    support::SpawnOptions command(std::string const& mode = "computer-connector") const
    {
        // A packaged runtime with no side folder. The mode is appended after connector_command
        // returns, so argv ends {program, mode}, which is what the environment test expects for
        // the packaged case.
        auto options = connector_command({ ConnectorRuntime::Kind::Packaged, m_runtime.program(), {} }, working_dir());
        options.argv.push_back(mode);
        return options;
    }

    void script(std::string const& operation, Json const& section) const
    {
        // Nests the section under the mode and the operation. For example, script("identity",
        // {{"silent", true}}) sets {"computer-connector": {"identity": {"silent": true}}}, and a
        // later call replaces it.
        m_runtime.set_control({ { "computer-connector", { { operation, section } } } });
    }

    static Json identity()
    {
        // The smallest configuration these tests send. The size test pads it with an extra "pad"
        // member to reach exact line lengths.
        return { { "allow_loopback_http", false }, { "operation", "identity" }, { "origin", "https://home.example" } };
    }

    ScratchDir m_scratch;
    RuntimeCopy m_runtime { m_scratch.path() };
};

TEST_F(ConnectorChild, LocatesThePackagedRuntimeBeforeTheDevelopmentOne)
{
    auto resources = m_scratch / "app" / "resources";
    auto config = m_scratch / "app" / "config";
    std::filesystem::create_directories(resources);
    std::filesystem::create_directories(config);
    // Builds a failed path lookup, used where the resources or config folder itself could not be
    // found.
    auto error = [](std::string_view text) {
        return Result<std::filesystem::path>(Error::make(ErrorCode::NotFound, std::string(text)));
    };

    struct Case {
        char const* name;
        std::function<void()> arrange;
        Result<std::filesystem::path> resources;
        std::string_view text; // empty: found
        ConnectorRuntime::Kind kind;
    };
    // The cases share one scratch tree and run in order, so each arrange adds to what the earlier
    // ones left. The development backend.json overwrites the invalid one. The packaged runtime
    // file is then added while that valid backend.json is still there, which is what shows the
    // packaged runtime is preferred.
    Case const cases[] = {
        { "no resources folder", [] {}, error("x"), texts::runtime_not_found, {} },
        { "nothing at all", [] {}, resources, texts::runtime_missing, {} },
        { "an invalid backend.json", [&] { write_file(config / "backend.json", R"({"python":"python3"})"); }, resources,
            texts::dev_runtime_invalid, {} },
        { "development",
            [&] { write_file(config / "backend.json", R"({"python":"/usr/bin/python3","source":"/src/home"})"); },
            resources, {}, ConnectorRuntime::Kind::Development },
        { "packaged wins", [&] { write_file(resources / "runtime" / "lumaqcode-runtime", ""); }, resources, {},
            ConnectorRuntime::Kind::Packaged },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto located = locate_connector_runtime(c.resources, config);
        // A non-empty expected text means the lookup must fail with exactly that text. An empty
        // one means a runtime is found and only its kind is checked.
        ASSERT_EQ(located.is_error(), !c.text.empty());
        if (located.is_error()) {
            EXPECT_EQ(located.error().user_text, c.text);
            continue;
        }
        EXPECT_EQ(located.value().kind, c.kind);
    }
    // The resources path does not exist, but the failed config lookup is what gets reported.
    auto no_config = locate_connector_runtime(m_scratch / "elsewhere", error("x"));
    ASSERT_TRUE(no_config.is_error());
    EXPECT_EQ(no_config.error().user_text, texts::runtime_config_not_found);
}

TEST_F(ConnectorChild, SeesOnlyItsOwnEnvironmentAndWorkingFolder)
{
    ::setenv("PARVEL_CONNECTOR_TEST_LEAK", "1", 1);
    // The development form runs the program with -m src.runtime_entry and must add the side folder
    // as PYTHONPATH, as the second case expects.
    auto development = connector_command(
        { ConnectorRuntime::Kind::Development, m_runtime.program(), m_runtime.side_dir() }, working_dir());
    development.argv.push_back("computer-connector");
    struct Case {
        char const* name;
        support::SpawnOptions command;
        Json argv;
        Json env;
    };
    // The expected environments list only PATH, PYTHONNOUSERSITE and, for development, PYTHONPATH.
    // The variable set in this process's environment above must therefore not reach the child.
    Case const cases[] = {
        { "packaged", command(), { m_runtime.program().string(), "computer-connector" },
            { { "PATH", "/usr/bin:/bin:/usr/sbin:/sbin" }, { "PYTHONNOUSERSITE", "1" } } },
        { "development", development, { m_runtime.program().string(), "-m", "src.runtime_entry", "computer-connector" },
            { { "PATH", "/usr/bin:/bin:/usr/sbin:/sbin" }, { "PYTHONNOUSERSITE", "1" },
                { "PYTHONPATH", m_runtime.side_dir().string() } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, events("start", …).at(0) would return the packaged child's record during
        // the development case.
        std::filesystem::remove(m_runtime.side_dir() / "runtime-transcript.jsonl");
        auto reply = run_connector_once(c.command, identity(), connector_line_limit);
        ASSERT_FALSE(reply.is_error()) << reply.error().user_text;
        EXPECT_EQ(reply.value()["type"], "identity");
        auto start = m_runtime.events("start", "computer-connector").at(0);
        EXPECT_EQ(start["argv"], c.argv);
        EXPECT_EQ(start["env"], c.env);
        EXPECT_EQ(std::filesystem::path(start["cwd"].get<std::string>()), working_dir());
        auto violations = m_runtime.events_now("violation", "computer-connector");
        EXPECT_TRUE(violations.empty()) << Json(violations).dump();
    }
    ::unsetenv("PARVEL_CONNECTOR_TEST_LEAK");
}

TEST_F(ConnectorChild, TheConfigurationLineIsAtMost8192Bytes)
{
    // Measures the dump with an empty pad, then fills the pad with the difference. The pad's
    // quotes are already counted, so n 'x's add exactly n bytes. If the base dump were 90 bytes,
    // 8102 x's would give 8192. The size must not be below the base.
    auto padded = [](std::size_t size) {
        Json config = identity();
        config["pad"] = "";
        auto base = config.dump().size();
        config["pad"] = std::string(size - base, 'x');
        return config;
    };
    ASSERT_EQ(padded(8192).dump().size(), 8192u);
    auto sent = run_connector_once(command(), padded(8192), connector_line_limit);
    ASSERT_FALSE(sent.is_error()) << sent.error().user_text;
    // The child received the whole 8192-byte line, so a line of exactly the limit is allowed.
    EXPECT_EQ(m_runtime.events("stdin", "computer-connector").at(0)["line"].get<std::string>().size(), 8192u);

    std::filesystem::remove(m_runtime.side_dir() / "runtime-transcript.jsonl");
    // 8193 bytes is refused before any child starts. The transcript was deleted just above and
    // must still be absent afterwards.
    auto refused = spawn_connector(command(), padded(8193), connector_line_limit);
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().user_text, texts::connector_config_too_long);
    EXPECT_FALSE(std::filesystem::exists(m_runtime.side_dir() / "runtime-transcript.jsonl")) << "no child was started";
}

TEST_F(ConnectorChild, OneShotRepliesAndTheirFailures)
{
    // 8189 x's plus two quotes make 8191 bytes. With its line feed the raw reply is 8192 bytes, so
    // the line feed counts toward the limit. The added space in the next case makes 8193.
    std::string const line_8192 = "\"" + std::string(8189, 'x') + "\"";
    struct Case {
        char const* name;
        Json section;
        std::string_view text; // empty: the reply is returned
        Json reply;
    };
    // Only the first line is parsed, so extra lines are ignored. A reply without a line feed
    // before the child exits is invalid. A JSON array comes back unchanged, so the reply need not
    // be an object.
    Case const cases[] = {
        { "first of several lines", { { "reply", { { "n", 1 } } }, { "extra_lines", { "{\"n\":2}" } } }, {},
            { { "n", 1 } } },
        { "a line of 8192 bytes", { { "raw", line_8192 + "\n" } }, {}, std::string(8189, 'x') },
        { "a line of 8193 bytes", { { "raw", line_8192 + " \n" } }, texts::connector_reply_invalid, {} },
        { "not JSON", { { "raw", "{\n" } }, texts::connector_reply_invalid, {} },
        { "cut by the end of output", { { "raw", "{}" }, { "exit_after_reply", true } }, texts::connector_reply_invalid,
            {} },
        { "an array is delivered as it is", { { "reply", Json::array({ 1 }) } }, {}, Json::array({ 1 }) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        script("identity", c.section);
        auto reply = run_connector_once(command(), identity(), connector_line_limit);
        ASSERT_EQ(reply.is_error(), !c.text.empty());
        if (reply.is_error())
            EXPECT_EQ(reply.error().user_text, c.text);
        else
            EXPECT_EQ(reply.value(), c.reply);
    }
}

TEST_F(ConnectorChild, ASilentExitIsAnsweredAtOnceAndASilentChildAfterTheReplyWait)
{
    // The child exits without writing anything. That must be reported as an invalid reply as soon
    // as its output ends, not after waiting for a reply.
    script("identity", { { "silent", true }, { "exit_after_reply", true } });
    auto began = std::chrono::steady_clock::now();
    auto reply = run_connector_once(command(), identity(), connector_line_limit);
    ASSERT_TRUE(reply.is_error());
    EXPECT_EQ(reply.error().user_text, texts::connector_reply_invalid);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "not after the reply wait";

    script("identity", { { "hang", true } });
    // A hanging child gets connector_no_reply only after reply_wait, shortened here to 300 ms.
    ConnectorTimings timings;
    timings.reply_wait = 300ms;
    began = std::chrono::steady_clock::now();
    reply = run_connector_once(command(), identity(), connector_line_limit, timings);
    ASSERT_TRUE(reply.is_error());
    EXPECT_EQ(reply.error().user_text, texts::connector_no_reply);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
}

TEST_F(ConnectorChild, StoppingWaitsTheGracePeriodThenKills)
{
    struct Case {
        char const* name;
        Json section;
        bool killed;
    };
    Case const cases[] = {
        { "ends at end of input", { { "states", Json::array() }, { "previews", false } }, false },
        { "ignores end of input", { { "states", Json::array() }, { "previews", false }, { "ignore_eof", true } },
            true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        script("connect", c.section);
        // Only the child that ignores its end of input meets the usual grace; the one that ends
        // gets a long one, which a sanitized child on a busy machine may need to end in.
        ConnectorTimings timings;
        if (!c.killed)
            timings.stop_grace = 30s;
        auto spawned = spawn_connector(command(), { { "operation", "connect" } }, connector_line_limit, timings);
        ASSERT_FALSE(spawned.is_error()) << spawned.error().user_text;
        auto& process = *spawned.value().first;
        // The child has read its configuration once the transcript shows the line.
        m_runtime.events("stdin", "computer-connector");
        auto began = std::chrono::steady_clock::now();
        ASSERT_FALSE(stop_connector(process).is_error());
        auto took = std::chrono::steady_clock::now() - began;
        auto status = process.exit_status();
        ASSERT_TRUE(status);
        // Only the child that ignores its end of input is ended by SIGKILL. The other ends on its
        // own within the grace.
        EXPECT_EQ(status->signal == SIGKILL, c.killed);
        if (c.killed) {
            // A kill comes only after the full grace. The 1250 ms above it is the margin allowed
            // for the kill and the wait for exit.
            EXPECT_GE(took, timings.stop_grace);
            EXPECT_LT(took, timings.stop_grace + 1250ms);
        } else {
            EXPECT_LT(took, timings.stop_grace);
        }
        EXPECT_FALSE(stop_connector(process).is_error()) << "a stopped child stops again at once";
        // So that the next case's events("stdin", …) waits for its own child's line and not this
        // one's.
        std::filesystem::remove(m_runtime.side_dir() / "runtime-transcript.jsonl");
    }
}

TEST_F(ConnectorChild, StoppingTheFirstOfTwoChildrenNeedsNoKill)
{
    // Were the pipes inherited, the second child would hold the first one's input open.
    script("connect", { { "states", Json::array() }, { "previews", false } });
    // A long grace: a sanitized child on a busy machine may need more than the usual one to end.
    ConnectorTimings timings;
    timings.stop_grace = 5s;
    auto first = spawn_connector(command(), { { "operation", "connect" } }, connector_line_limit, timings);
    // Both children are running while the first is stopped. The first ending with code 0 shows the
    // second did not keep its input open.
    auto second = spawn_connector(command(), { { "operation", "connect" } }, connector_line_limit, timings);
    ASSERT_FALSE(first.is_error() || second.is_error());
    ASSERT_FALSE(stop_connector(*first.value().first).is_error());
    auto status = first.value().first->exit_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << "ended by its end of input, not killed";
}

}
