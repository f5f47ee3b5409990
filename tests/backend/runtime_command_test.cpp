/*
 * Checks the packaged runtime's setup helpers against fixed inputs: parsing of the backend JSON
 * description, the environment and argument list built for the runtime, the public address read
 * from a file, the choice and recording of a home port, and creation and checking of the owner
 * key. Table-driven tests run each case under SCOPED_TRACE, and cases that touch files get their
 * own ScratchDir so they never see each other's files. The last test starts eight threads at once
 * to show that concurrent key creation settles on the one stored key.
 */
#include "backend/runtime_command.h"

#include "backend/loopback_client.h"
#include "backend/scripted_server.h"
#include "backend/texts.h"
#include "support/scratch_dir.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

using namespace backend;

namespace {

// Splits each "NAME=value" entry at its first '=', so "PATH=/usr/bin:/bin" gives PATH and
// "/usr/bin:/bin". A later entry with the same name overwrites an earlier one, and the whole
// environment can then be compared in one step.
std::map<std::string, std::string> environment_of(support::SpawnOptions const& command)
{
    std::map<std::string, std::string> result;
    for (auto const& entry : command.environment.entries()) {
        auto equals = entry.find('=');
        result[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    return result;
}

}

TEST(RuntimeCommand, ReadsBackendJson)
{
    struct Case {
        char const* name;
        char const* text;
        std::optional<std::string> failure;
    };
    // Each case either succeeds or expects the exact user text of its failure. The "first
    // occurrence is a value" case expects a missing-python failure even though a proper "python"
    // key follows. The unterminated case reports source as missing.
    Case const cases[] = {
        { "no env file", R"({"python":"/usr/bin/python3","source":"/src/home"})", std::nullopt },
        { "spaces around the colon", R"({"python" : "/usr/bin/python3", "source"	:	"/src"})",
            std::nullopt },
        { "relative python", R"({"python":"python3","source":"/src"})", texts::backend_json_not_absolute("python") },
        { "missing source", R"({"python":"/usr/bin/python3"})", texts::backend_json_missing("source") },
        { "null python", R"({"python":null,"source":"/src"})", texts::backend_json_missing("python") },
        { "number python", R"({"python":3,"source":"/src"})", texts::backend_json_missing("python") },
        { "empty python", R"({"python":"","source":"/src"})", texts::backend_json_not_absolute("python") },
        { "relative env file first", R"({"env_file":"model.env"})", texts::backend_json_not_absolute("env_file") },
        { "first occurrence is a value", R"({"name":"python","python":"/usr/bin/python3","source":"/src"})",
            texts::backend_json_missing("python") },
        { "unterminated", R"({"python":"/usr/bin/python3","source":"/src)", texts::backend_json_missing("source") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_backend_json(c.text);
        if (c.failure) {
            ASSERT_TRUE(parsed.is_error());
            EXPECT_EQ(parsed.error().user_text, *c.failure);
        } else {
            ASSERT_FALSE(parsed.is_error()) << parsed.error().user_text;
            // None of the success cases names env_file, so it must stay empty.
            EXPECT_FALSE(parsed.value().env_file);
        }
    }
    // The raw string holds the JSON escape \t and the expected path holds a real tab, so the
    // parser must decode escapes inside values.
    auto with_env = parse_backend_json(R"({"env_file":"/etc/m\tx.env","python":"/p","source":"/s"})");
    ASSERT_FALSE(with_env.is_error());
    EXPECT_EQ(with_env.value().env_file, std::filesystem::path("/etc/m\tx.env"));
}

TEST(RuntimeCommand, AcceptanceEnvironmentHoldsOnlyItsOwnVariables)
{
    ::setenv("PARVEL_TEST_LEAK", "1", 1);
    ::setenv("PARVEL_TURN_DIGEST", "7", 1);
    // Both variables were just set in this process. The expected map leaves out the first and
    // holds "0" for the second, so inherited variables never pass through and the command sets its
    // own value.
    ScratchDir dirs;
    write_file(dirs / "data/public-url", "https://Parvel.tail.ts.net/x\n");
    ServerPlaces places { dirs / "data/home", dirs / "web" };
    auto command = packaged_runtime_env("/opt/rt", places, "0.3.20", dirs / "data", 4321, "tok");
    EXPECT_EQ(
        command.argv, (std::vector<std::string> { "/opt/rt", "server", "--host", "127.0.0.1", "--port", "4321" }));
    EXPECT_EQ(command.working_directory, dirs / "data/home");
    std::map<std::string, std::string> const expected {
        { "HOME", (dirs / "data").string() },
        { "PATH", "/usr/bin:/bin" },
        { "PYTHONNOUSERSITE", "1" },
        { "PARVEL_WORKSPACE_SCOPE", "general" },
        { "PARVEL_ENABLE_BROWSER_CONTROL", "0" },
        { "PARVEL_APP_UI_DIR", (dirs / "web").string() },
        { "PARVEL_API_TOKEN", "tok" },
        { "PARVEL_SUPERVISOR_PID", std::to_string(::getpid()) },
        { "PARVEL_IM", "" },
        { "PARVEL_CRON", "0" },
        { "PARVEL_HEARTBEAT", "0" },
        { "PARVEL_PUBLIC_URL", "https://parvel.tail.ts.net" },
        { "PARVEL_BUNDLED_DESKTOP", "1" },
        { "PARVEL_BUNDLED_DESKTOP_VERSION", "0.3.20" },
        { "PARVEL_TURN_DIGEST", "0" },
    };
    EXPECT_EQ(environment_of(command), expected);
}

TEST(RuntimeCommand, PublicUrlOnlyFromHttps)
{
    struct Case {
        char const* name;
        std::optional<std::string> file;
        std::optional<std::string> expected;
    };
    Case const cases[] = {
        { "https with path and line feed", "https://Home.Example.net:8443/a/b\n", "https://home.example.net:8443" },
        { "http loopback", "http://127.0.0.1:8123", std::nullopt },
        { "not an address", "hello", std::nullopt },
        { "no file", std::nullopt, std::nullopt },
    };
    ::setenv("PARVEL_PUBLIC_URL", "https://inherited.example.net", 1);
    // PARVEL_PUBLIC_URL is set in this process before the loop, so each case that expects no value
    // also shows the inherited one is not copied. Only an https file yields an address, cut down
    // to scheme, lower-cased host and port.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dirs;
        if (c.file)
            write_file(dirs / "public-url", *c.file);
        auto command = packaged_runtime_command("/rt", std::nullopt, { dirs / "home", dirs / "web" }, 1, "k", "v");
        EXPECT_EQ(command.environment.get("PARVEL_PUBLIC_URL"), c.expected);
    }
}

TEST(RuntimeCommand, ChoosesPorts)
{
    // free_port was free when probed, and busy holds a listening port for the whole test. That
    // gives one port to keep and one that must be replaced.
    auto free_port = probe_loopback_port(0).value();
    auto busy = ScriptedServer::silent();
    struct Case {
        char const* name;
        std::optional<std::string> recorded;
        std::optional<std::uint16_t> kept;
    };
    Case const cases[] = {
        { "free port with line end", std::to_string(free_port) + "\n", free_port },
        { "plus sign", "+" + std::to_string(free_port), free_port },
        { "port in use", std::to_string(busy.port()), std::nullopt },
        { "below 1024", "80", std::nullopt },
        { "negative", "-5", std::nullopt },
        { "plus alone", "+", std::nullopt },
        { "too large", "70000", std::nullopt },
        { "letters", "80a", std::nullopt },
        { "empty", "", std::nullopt },
        { "no file", std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dirs;
        if (c.recorded)
            write_file(dirs / "backend.port", *c.recorded);
        auto port = choose_home_port(dirs / "backend.port");
        ASSERT_FALSE(port.is_error());
        // A kept port leaves the file byte for byte, line feed or plus sign included. Any rejected
        // or missing value is replaced by a newly chosen port, written as bare digits.
        if (c.kept) {
            EXPECT_EQ(port.value(), *c.kept);
            EXPECT_EQ(read_file(dirs / "backend.port"), *c.recorded) << "a kept port leaves the file alone";
        } else {
            EXPECT_NE(port.value(), busy.port());
            EXPECT_EQ(read_file(dirs / "backend.port"), std::to_string(port.value()));
        }
    }
}

TEST(RuntimeCommand, EnsuresTheOwnerKey)
{
    ScratchDir dirs;
    auto created = ensure_owner_key(dirs / "data/owner-key");
    ASSERT_FALSE(created.is_error());
    EXPECT_EQ(created.value().size(), 64u);
    EXPECT_EQ(read_file(dirs / "data/owner-key"), created.value());
    // The new key file must be readable and writable by its owner only.
    struct stat info { };
    ASSERT_EQ(::stat((dirs / "data/owner-key").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(ensure_owner_key(dirs / "data/owner-key").value(), created.value());

    struct Case {
        char const* name;
        std::string content;
        bool accepted;
    };
    std::string const key(64, 'A');
    // Accepted contents return the 64 characters without the line feed and keep their case, since
    // the upper-case key comes back as written.
    Case const cases[] = {
        { "line feed after", key + "\n", true },
        { "upper case", key, true },
        { "63 characters", key.substr(1), false },
        { "65 characters", key + "a", false },
        { "not hex", std::string(64, 'g'), false },
        { "empty", "", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dirs / "owner-key", c.content);
        auto read = ensure_owner_key(dirs / "owner-key");
        if (c.accepted) {
            ASSERT_FALSE(read.is_error());
            EXPECT_EQ(read.value(), key);
        } else {
            ASSERT_TRUE(read.is_error());
            EXPECT_EQ(read.error().user_text, texts::owner_key_invalid);
            EXPECT_EQ(read_file(dirs / "owner-key"), c.content) << "an invalid key is never replaced";
        }
    }
}

TEST(RuntimeCommand, RacingOwnerKeyCreatorsAgreeOnOneKey)
{
    ScratchDir dirs;
    constexpr int racers = 8;
    std::vector<Result<std::string>> outcomes(racers, Result<std::string>(std::string()));
    std::atomic<int> waiting = racers;
    {
        // The jthreads join at this block's closing brace, so every outcome is written before the
        // file is read.
        std::vector<std::jthread> threads;
        for (int i = 0; i < racers; ++i) {
            threads.emplace_back([&, i] {
                // Each racer counts itself in, then spins until all eight have done so, so the
                // calls to ensure_owner_key start as close together as possible.
                for (--waiting; waiting > 0;)
                    std::this_thread::yield();
                outcomes[i] = ensure_owner_key(dirs / "owner-key");
            });
        }
    }
    auto const stored = read_file(dirs / "owner-key");
    ASSERT_EQ(stored.size(), 64u);
    // A racer may fail only with the save-failure text whose fixed prefix is checked here. Every
    // success must return the one key left on disk.
    for (auto const& outcome : outcomes) {
        if (outcome.is_error())
            EXPECT_TRUE(outcome.error().user_text.starts_with("无法保存所有者密钥：")) << outcome.error().user_text;
        else
            EXPECT_EQ(outcome.value(), stored);
    }
}
