/*
 * Drives the staged runtime program in its computer-connector mode over stdin and stdout, one JSON
 * line at a time, and checks both its replies and the transcript it leaves in the test folder.
 * Each test gets a fresh RuntimeFolder whose control file starts empty, then spawns a Child with a
 * cleared environment and the folder as working directory, and reads the replies line by line. The
 * control file, written before a spawn, scripts what the program answers. Most tests end by
 * reading the transcript's violation events, which name anything the program saw that the
 * application must not send.
 */
#include "runtime/runtime_harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace runtime_test {
namespace {

class RuntimeConnector : public testing::Test {
protected:
    // An empty control object leaves every mode on its default replies; a test that scripts a
    // reply rewrites the file before it spawns.
    void SetUp() override { m_folder.write_control(Json::object()); }

    // The mode is the program's only argument; the cleared environment keeps variables such as
    // HOME out, which the program flags as a violation when present.
    std::unique_ptr<Child> spawn(std::string const& mode = "computer-connector")
    {
        return std::make_unique<Child>(Child::Options {
            .argv = { m_folder.program().string(), mode }, .env = cleared_env(), .cwd = m_folder.dir() });
    }

    // One one-shot exchange as the application runs it: the line, the reply, then end of input.
    Json one_shot(Json const& config)
    {
        auto child = spawn();
        child->write(config.dump() + "\n");
        auto line = child->read_line();
        // Stdin is closed only after the reply is read, as the application does; the exit status
        // must then be 0.
        child->close_stdin();
        EXPECT_EQ(child->wait(), 0);
        // With no line before end of output this gives a null Json, so the caller's field checks
        // fail instead of a parse throwing.
        return line ? Json::parse(*line) : Json();
    }

    RuntimeFolder m_folder;
    // Fixed 32-character ids, so replies that echo them can be compared exactly.
    std::string m_home_id = std::string(32, 'a');
    std::string m_connector_id = std::string(32, 'b');
};

TEST_F(RuntimeConnector, IdentityAndPairAnswerOneLineEach)
{
    Json identity = one_shot(
        { { "allow_loopback_http", false }, { "operation", "identity" }, { "origin", "https://home.example" } });
    EXPECT_EQ(identity["type"], "identity");
    EXPECT_EQ(identity["protocol_min"], 1);
    EXPECT_EQ(identity["protocol_max"], 1);
    EXPECT_EQ(identity["features"], Json::array({ "control-only" }));
    EXPECT_EQ(identity["home_instance_id"].get<std::string>().size(), 32u);
    // A second, fresh process for the same origin must report the same home id, so the id is not
    // made per process.
    Json again = one_shot(
        { { "allow_loopback_http", false }, { "operation", "identity" }, { "origin", "https://home.example" } });
    EXPECT_EQ(again["home_instance_id"], identity["home_instance_id"]) << "one origin, one home";

    // Pairing echoes the home and connector ids it was given and mints three 32-character values
    // of its own.
    Json paired = one_shot({ { "allow_loopback_http", false }, { "code", "ABCDEFGH2345" },
        { "connector_id", m_connector_id }, { "home_instance_id", m_home_id }, { "name", "这台电脑" },
        { "operation", "pair" }, { "origin", "https://home.example" } });
    EXPECT_EQ(paired["type"], "paired");
    EXPECT_EQ(paired["home_instance_id"], m_home_id);
    EXPECT_EQ(paired["connector_id"], m_connector_id);
    for (auto const* name : { "paired_principal_id", "credential_epoch", "trust_epoch" })
        EXPECT_EQ(paired[name].get<std::string>().size(), 32u) << name;

    // The transcript keeps the first stdin line exactly as sent: compact, with members in byte
    // order, as nlohmann::json's dump writes them.
    EXPECT_EQ(m_folder.events("stdin").at(0)["line"],
        R"({"allow_loopback_http":false,"operation":"identity","origin":"https://home.example"})");
    EXPECT_EQ(m_folder.violations(), std::vector<std::string> {});
}

TEST_F(RuntimeConnector, FlagsLinesAndEnvironmentsTheApplicationMustNotSend)
{
    // Built by hand rather than through spawn so that HOME, which cleared_env leaves out, reaches
    // the program.
    auto child = std::make_unique<Child>(Child::Options {
        .argv = { m_folder.program().string(), "computer-connector" },
        .env = { { "PATH", "/usr/bin:/bin:/usr/sbin:/sbin" }, { "PYTHONNOUSERSITE", "1" }, { "HOME", "/root" } },
        .cwd = m_folder.dir(),
    });
    // The space after the first comma and the members out of byte order make this line one the
    // application would not write; the program still answers it.
    child->write(R"({"operation":"identity", "allow_loopback_http":false,"origin":"https://home.example"})"
                 "\n");
    EXPECT_TRUE(child->read_line()) << "it still answers";
    child->close_stdin();
    child->wait();
    // The environment is reported first, then the line.
    EXPECT_EQ(m_folder.violations(),
        (std::vector<std::string> { "unexpected environment variable HOME",
            "configuration line is not compact JSON with members in byte order" }));
}

TEST_F(RuntimeConnector, ConnectReportsStatesAndAnswersShareCommands)
{
    // The desktop generation set here comes back in every desktop_preview line, so the commands
    // below can name it.
    m_folder.write_control(
        { { "computer-connector", { { "connect", { { "desktop_generation", std::string(32, 'd') } } } } } });
    auto child = spawn();
    // A connect line carrying the pairing's values; the program answers with a stream of state
    // lines and keeps reading commands on stdin.
    child->write(Json { { "allow_loopback_http", false }, { "browser_preview", true },
                     { "connector_id", m_connector_id }, { "credential_epoch", std::string(32, 'c') },
                     { "file_access", true }, { "home_instance_id", m_home_id }, { "operation", "connect" },
                     { "origin", "https://home.example" }, { "paired_principal_id", std::string(32, 'e') },
                     { "token", std::string(64, 't') }, { "trust_epoch", std::string(32, 'f') } }
                     .dump()
        + "\n");
    auto next = [&] {
        auto line = child->read_line();
        return line ? Json::parse(*line) : Json();
    };
    Json ids = { { "connector_id", m_connector_id }, { "home_instance_id", m_home_id } };
    // Merges the two ids into an expected line, since each state and desktop_preview line carries
    // them; the browser line is checked by field because its generation is not known ahead and is
    // reused below.
    auto with = [&](Json extra) {
        extra.update(ids);
        return extra;
    };
    // States arrive in this order: connecting, online, then the browser and desktop previews, both
    // idle.
    EXPECT_EQ(next(), with({ { "state", "connecting" }, { "type", "state" } }));
    EXPECT_EQ(next(), with({ { "state", "online" }, { "type", "state" } }));
    Json browser = next();
    EXPECT_EQ(browser["type"], "browser_preview");
    EXPECT_EQ(browser["state"], "idle");
    EXPECT_EQ(
        next(), with({ { "generation", std::string(32, 'd') }, { "state", "idle" }, { "type", "desktop_preview" } }));

    // Starting the desktop share with control allowed, under the announced generation, moves its
    // state to sharing_with_control.
    child->write(
        Json { { "allow_control", true }, { "generation", std::string(32, 'd') }, { "type", "desktop_preview_start" } }
            .dump()
        + "\n");
    EXPECT_EQ(next(),
        with({ { "generation", std::string(32, 'd') }, { "state", "sharing_with_control" },
            { "type", "desktop_preview" } }));
    child->write(Json { { "generation", browser["generation"] }, { "type", "browser_preview_start" } }.dump() + "\n");
    EXPECT_EQ(next()["state"], "sharing");
    child->write(Json { { "generation", std::string(32, 'd') }, { "type", "desktop_preview_stop" } }.dump() + "\n");
    EXPECT_EQ(next()["state"], "idle");

    // Stdin stays open: this line alone ends the run, with status 0.
    child->write("{\"type\":\"revocation_persisted\"}\n");
    EXPECT_EQ(child->wait(), 0) << "ends once the revocation is kept";
    EXPECT_EQ(m_folder.violations(), std::vector<std::string> {});
}

TEST_F(RuntimeConnector, TheTranscriptIsPrivateAndKeepsOnlyTheTokensLength)
{
    // The transcript the program writes in the folder it runs in.
    auto const transcript = m_folder.dir() / "runtime-transcript.jsonl";
    // 51 bytes: 40 letters and the 11 of the tail searched for below.
    std::string const token = std::string(40, 'S') + "ecret~token";
    struct Case {
        char const* name;
        bool made_readable_before; // by an earlier run that wrote it for everyone to read
    };
    for (auto const& c : { Case { "a new transcript", false }, Case { "an older, readable transcript", true } }) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(transcript);
        // A transcript an earlier run left readable by everyone must come back owner-only after
        // this run, like a new one.
        if (c.made_readable_before) {
            std::ofstream(transcript) << "{\"event\":\"older\"}\n";
            std::filesystem::permissions(transcript, std::filesystem::perms(0644));
        }
        auto child = spawn();
        child->write(Json { { "connector_id", m_connector_id }, { "home_instance_id", m_home_id },
                         { "operation", "connect" }, { "token", token } }
                         .dump()
            + "\n");
        EXPECT_TRUE(child->read_line());
        child->close_stdin();
        EXPECT_EQ(child->wait(), 0);

        struct stat info { };
        ASSERT_EQ(::stat(transcript.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        std::ifstream in(transcript);
        std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text.find("ecret~token"), std::string::npos);
        // The stdin line is kept with its token replaced by its length, 40 + 11 = 51, and every
        // other member as sent.
        auto line = Json::parse(m_folder.events("stdin").at(0)["line"].get<std::string>());
        EXPECT_EQ(line["token"], "<51 bytes>");
        EXPECT_EQ(line["connector_id"], m_connector_id) << "the rest of the line stays";
    }
}

TEST_F(RuntimeConnector, ControlFileScriptsTheReply)
{
    struct Case {
        char const* name;
        Json script;
        std::string expected_output;
    };
    // 8193 bytes, longer than 8192; the raw reply must still come back whole.
    std::string long_line(8193, 'x');
    // Each script replaces the identity reply: a given object, raw bytes, raw bytes with no
    // newline followed by extra lines, or nothing. In the broken case the raw part has no newline
    // of its own, so it and the extra {} make one line.
    Case const cases[] = {
        { "another reply", { { "reply", { { "type", "identity" } } } }, "{\"type\":\"identity\"}\n" },
        { "over-long raw line", { { "raw", long_line + "\n" } }, long_line + "\n" },
        { "broken line then more", { { "raw", "{\"type\":" }, { "extra_lines", { "{}" } } }, "{\"type\":{}\n" },
        { "silence", { { "silent", true } }, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        m_folder.write_control({ { "computer-connector", { { "identity", c.script } } } });
        auto child = spawn();
        child->write(R"({"allow_loopback_http":false,"operation":"identity","origin":"https://home.example"})"
                     "\n");
        child->close_stdin();
        std::string output;
        // Reads to end of output, so silence gives an empty string and anything written after the
        // reply is caught too.
        while (auto line = child->read_line())
            output += *line + "\n";
        EXPECT_EQ(output, c.expected_output);
        EXPECT_EQ(child->wait(), 0);
    }

    // With ignore_eof the program answers but does not exit when stdin closes.
    m_folder.write_control({ { "computer-connector", { { "identity", { { "ignore_eof", true } } } } } });
    auto stubborn = spawn();
    stubborn->write(R"({"allow_loopback_http":false,"operation":"identity","origin":"https://home.example"})"
                    "\n");
    stubborn->close_stdin();
    EXPECT_TRUE(stubborn->read_line());
    // wait gives no status within 300 ms; the Child destructor then kills and reaps the process.
    EXPECT_FALSE(stubborn->wait(300ms)) << "keeps running after end of input";
}

}
}

namespace runtime_test {
namespace {

// The runtime is linked under the name python3 and started with -m and PYTHONPATH; the run must
// take its control file from the source folder and write its transcript there.
TEST(RuntimeDevelopmentForm, TakesItsFilesFromThePythonPath)
{
    // In the development form the program is the interpreter and the source tree is on PYTHONPATH.
    RuntimeFolder interpreter("python3");
    RuntimeFolder source;
    source.write_control({ { "computer-connector", { { "identity", { { "reply", { { "type", "scripted" } } } } } } } });
    auto env = cleared_env();
    env["PYTHONPATH"] = source.dir().string();
    Child child({ .argv = { interpreter.program().string(), "-m", "src.runtime_entry", "computer-connector" },
        .env = env,
        .cwd = source.dir() });
    child.write(R"({"allow_loopback_http":false,"operation":"identity","origin":"https://home.example"})"
                "\n");
    EXPECT_EQ(child.read_line(), R"({"type":"scripted"})");
    child.close_stdin();
    EXPECT_EQ(child.wait(), 0);
    auto start = source.events("start").at(0);
    EXPECT_EQ(start["argv"],
        Json::array({ interpreter.program().string(), "-m", "src.runtime_entry", "computer-connector" }));
    EXPECT_EQ(source.violations(), std::vector<std::string> {});
    // The interpreter's folder gets no transcript, since the run wrote it in the source folder.
    EXPECT_FALSE(std::filesystem::exists(interpreter.dir() / "runtime-transcript.jsonl"));
}

}
}
