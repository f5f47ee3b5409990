/*
 * Tests for the stored records and the choices made from them. The local-state record is parsed
 * strictly and falls back on the data folder's home directory when missing or invalid. It is
 * rendered in a golden format and saved without leaving .tmp files, and update_local_state
 * serialises concurrent read-modify-write calls. The server list is cleaned on load, rendered in a
 * golden format, capped at 50 entries and updated concurrently the same way. The remaining tests
 * cover startup_target, home_page_path and local_authorize_url, and parse_local_choice.
 */
#include "backend/local_choice.h"
#include "backend/local_state.h"
#include "backend/server_list.h"
#include "backend/startup_target.h"
#include "backend/texts.h"
#include "support/scratch_dir.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

using namespace backend;

namespace {

std::string golden(char const* name)
{
    // Golden files come from the source tree, so rendered records are compared byte for byte.
    return read_file(std::filesystem::path(PARVEL_SOURCE_DIR) / "tests/backend/golden" / name);
}

LocalState sample_state()
{
    // Every field is set, including non-ASCII text and the largest port, so the golden file covers
    // all of them.
    LocalState state;
    state.installed = true;
    state.held = true;
    state.held_until = 1765000000000;
    state.url = "http://127.0.0.1:8123";
    state.nightly = false;
    state.copy_to = "/media/备份";
    state.owner_name = "王小明";
    state.owner_email = "ming@example.com";
    state.reach_port = 65535;
    return state;
}

// Collects files ending in .tmp; the tests expect none to remain after a save, whether it
// succeeded or failed.
std::vector<std::filesystem::path> leftovers(std::filesystem::path const& folder)
{
    std::vector<std::filesystem::path> found;
    for (auto const& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".tmp")
            found.push_back(entry.path());
    return found;
}

}

TEST(LocalStateRecord, ReadsStrictly)
{
    struct Case {
        char const* name;
        char const* text;
        std::optional<LocalState> expected;
    };
    LocalState defaults;
    LocalState with_port;
    with_port.reach_port = 65535;
    LocalState with_text;
    with_text.url = "http://127.0.0.1:9";
    LocalState with_hold;
    with_hold.held = true;
    // 18446744073709551615 is the largest unsigned 64-bit value, the upper end of accepted times.
    with_hold.held_until = 18446744073709551615ull;
    // Accepted: white space, unknown keys, and null for text fields. Refused: duplicate keys, null
    // or text for booleans, numbers that are negative, fractional, in exponent form, quoted or out
    // of range, text after the object, and anything other than one object.
    Case const cases[] = {
        { "empty object", "{}", defaults },
        { "white space around", " \n{ }\n ", defaults },
        { "unknown key ignored", R"({"future":[1,2],"url":"http://127.0.0.1:9"})", with_text },
        { "null text is absent", R"({"url":null,"copyTo":null})", defaults },
        { "largest port", R"({"reachPort":65535})", with_port },
        { "largest time", R"({"held":true,"heldUntil":18446744073709551615})", with_hold },
        { "duplicate key", R"({"run":true,"run":true})", std::nullopt },
        { "null for a boolean", R"({"run":null})", std::nullopt },
        { "text for a boolean", R"({"installed":"yes"})", std::nullopt },
        { "port too large", R"({"reachPort":65536})", std::nullopt },
        { "negative time", R"({"heldUntil":-1})", std::nullopt },
        { "fractional time", R"({"heldUntil":1.5})", std::nullopt },
        { "exponent time", R"({"heldUntil":1e2})", std::nullopt },
        { "text time", R"({"heldUntil":"5"})", std::nullopt },
        { "number for a text", R"({"url":5})", std::nullopt },
        { "trailing text", "{} x", std::nullopt },
        { "two objects", "{}{}", std::nullopt },
        { "not an object", "[]", std::nullopt },
        { "not JSON", "installed=true", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_local_state(c.text), c.expected);
    }
}

TEST(LocalStateRecord, FallsBackOnTheHomeFolder)
{
    struct Case {
        char const* name;
        std::optional<std::string> file;
        bool home_exists;
        bool installed_and_run;
        bool nightly;
    };
    // Without a valid file, installed and run both follow whether data/home exists. A valid file,
    // even "{}", wins over the home folder. nightly is true unless a file says otherwise.
    Case const cases[] = {
        { "no file, no home", std::nullopt, false, false, true },
        { "no file, home", std::nullopt, true, true, true },
        { "invalid file, home", R"({"run":null})", true, true, true },
        { "empty object ignores home", "{}", true, false, true },
        { "valid file wins", R"({"installed":true,"run":true,"nightly":false})", false, true, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dirs;
        if (c.file)
            write_file(dirs / "config/local-server.json", *c.file);
        if (c.home_exists)
            std::filesystem::create_directories(dirs / "data/home");
        // The record is read from the config folder; the home folder is looked for under the data
        // folder.
        auto state = load_local_state(dirs / "config", dirs / "data");
        EXPECT_EQ(state.installed, c.installed_and_run);
        EXPECT_EQ(state.run, c.installed_and_run);
        EXPECT_FALSE(state.held);
        EXPECT_EQ(state.nightly, c.nightly);
        // The fallback sets none of the optional fields.
        EXPECT_FALSE(state.url || state.held_until || state.reach_port || state.erased);
    }
}

TEST(LocalStateRecord, WritesTheGoldenFormat)
{
    EXPECT_EQ(render_local_state(sample_state()), golden("local-server.json"));
    EXPECT_EQ(render_local_state(LocalState {}), golden("local-server-defaults.json"));

    ScratchDir dirs;
    write_file(dirs / "config/local-server.json", R"({"unknown":1,"installed":true})");
    auto state = load_local_state(dirs / "config", dirs / "data");
    EXPECT_TRUE(state.installed);
    // The save replaces the file's whole content, so the result matches the golden file whatever
    // it held before.
    ASSERT_FALSE(save_local_state(dirs / "config", sample_state()).is_error());
    EXPECT_EQ(read_file(dirs / "config/local-server.json"), golden("local-server.json"));
    EXPECT_EQ(load_local_state(dirs / "config", dirs / "data"), sample_state());
    EXPECT_TRUE(leftovers(dirs / "config").empty());
}

TEST(LocalStateRecord, SaveFailsWithoutLeavingFiles)
{
    ScratchDir dirs;
    // A plain file where a folder should be makes folder creation fail, which is reported as
    // record_unsavable.
    write_file(dirs / "blocked", "a file where the folder should be");
    auto saved = save_local_state(dirs / "blocked/config", LocalState {});
    ASSERT_TRUE(saved.is_error());
    EXPECT_EQ(saved.error().user_text, texts::record_unsavable);

    // A read-only folder refuses the temporary file; nothing is left behind.
    std::filesystem::create_directories(dirs / "config");
    std::filesystem::permissions(
        dirs / "config", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // Root ignores folder permissions, so the read-only case is checked only for other users.
    if (::geteuid() != 0) {
        EXPECT_TRUE(save_local_state(dirs / "config", LocalState {}).is_error());
        EXPECT_TRUE(leftovers(dirs / "config").empty());
    }
}

TEST(LocalStateRecord, ConcurrentUpdatesLoseNothing)
{
    ScratchDir dirs;
    LocalState initial;
    // Any read that falls back instead of seeing a whole file reads nightly as true and is counted
    // as torn.
    initial.nightly = false; // the fallback would read true, so a torn read shows
    initial.held_until = 0;
    ASSERT_FALSE(save_local_state(dirs / "config", initial).is_error());

    constexpr int writers = 8;
    constexpr int updates = 40;
    std::atomic<bool> done = false;
    std::atomic<int> torn_reads = 0;
    std::jthread reader([&] {
        while (!done) {
            if (load_local_state(dirs / "config", dirs / "data").nightly)
                ++torn_reads;
        }
    });
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < writers; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < updates; ++i) {
                    auto updated
                        = update_local_state(dirs / "config", dirs / "data", [](LocalState& state) -> Result<Change> {
                              // Each update adds one, so 8 writers of 40 updates reach exactly 320
                              // only if no read-modify-write overlaps another.
                              state.held_until = state.held_until.value_or(0) + 1;
                              return Change::Save;
                          });
                    EXPECT_FALSE(updated.is_error());
                }
            });
        }
    }
    done = true;
    reader.join();
    auto final_state = load_local_state(dirs / "config", dirs / "data");
    EXPECT_EQ(final_state.held_until, writers * updates);
    EXPECT_EQ(torn_reads, 0);
    EXPECT_TRUE(leftovers(dirs / "config").empty());
}

TEST(LocalStateRecord, UpdateCanKeepOrRefuse)
{
    ScratchDir dirs;
    // Change::Keep writes nothing, so the in-memory change to run never reaches a file.
    auto kept = update_local_state(dirs / "config", dirs / "data", [](LocalState& state) -> Result<Change> {
        state.run = true;
        return Change::Keep;
    });
    ASSERT_FALSE(kept.is_error());
    EXPECT_FALSE(std::filesystem::exists(dirs / "config/local-server.json"));

    // The callback's error is returned unchanged, and no file is written.
    auto refused = update_local_state(dirs / "config", dirs / "data",
        [](LocalState&) -> Result<Change> { return Error::make(ErrorCode::Refused, "这台电脑上还没有设置服务"); });
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().user_text, "这台电脑上还没有设置服务");
    EXPECT_FALSE(std::filesystem::exists(dirs / "config/local-server.json"));
}

TEST(LocalStateRecord, RecognisesThePublishedAddress)
{
    LocalState state;
    state.installed = true;
    // Hosts compare without regard to case, the default port 443 equals no port, and the path is
    // ignored. Once installed is false, no address matches.
    state.public_url = "https://Parvel.tail1234.ts.net/";
    EXPECT_TRUE(is_published_local_address(state, "https://parvel.tail1234.ts.net:443/x"));
    EXPECT_FALSE(is_published_local_address(state, "https://other.tail1234.ts.net"));
    state.installed = false;
    EXPECT_FALSE(is_published_local_address(state, "https://parvel.tail1234.ts.net"));
    state.installed = true;
    state.public_url = "not an address";
    // Two refusals count as the same result.
    EXPECT_TRUE(is_published_local_address(state, "ftp://x"));
}

TEST(ServerListRecord, LoadsAndCleans)
{
    struct Case {
        char const* name;
        std::optional<std::string> file;
        ServerList expected;
    };
    // Addresses are reduced to a lowercase origin with no path or trailing slash, and later
    // repeats and non-http(s) schemes are dropped. current survives only if it matches a kept
    // entry. A wrong type or a duplicate key empties the whole list.
    Case const cases[] = {
        { "missing file", std::nullopt, {} },
        { "repeats and other schemes dropped",
            R"({"current":"HTTPS://Home.Example.net/","servers":["https://home.example.net","HTTPS://Home.Example.net/path","ftp://x","http://127.0.0.1:8123"]})",
            { "https://home.example.net", { "https://home.example.net", "http://127.0.0.1:8123" } } },
        { "current not in the list", R"({"current":"https://gone.example.net","servers":["https://home.example.net"]})",
            { std::nullopt, { "https://home.example.net" } } },
        { "only current", R"({"current":"https://home.example.net"})", {} },
        { "servers not an array", R"({"servers":"https://home.example.net"})", {} },
        { "a number in servers", R"({"servers":["https://a.example.net",5]})", {} },
        { "duplicate key", R"({"servers":[],"servers":[]})", {} },
        { "null current", R"({"current":null,"servers":["https://a.example.net"],"extra":true})",
            { std::nullopt, { "https://a.example.net" } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dirs;
        if (c.file)
            write_file(dirs / "servers.json", *c.file);
        EXPECT_EQ(load_server_list(dirs.path()), c.expected);
    }
}

TEST(ServerListRecord, WritesTheGoldenFormat)
{
    // Rendering keeps the order the servers were given in.
    ServerList list { "https://home.example.net", { "http://127.0.0.1:8123", "https://home.example.net" } };
    EXPECT_EQ(render_server_list(list), golden("servers.json"));
    EXPECT_EQ(render_server_list(ServerList {}), golden("servers-empty.json"));

    ScratchDir dirs;
    ASSERT_FALSE(save_server_list(dirs / "config", list).is_error());
    EXPECT_EQ(read_file(dirs / "config/servers.json"), golden("servers.json"));
    EXPECT_EQ(load_server_list(dirs / "config"), list);
}

TEST(ServerListRecord, AddsUpToFiftyAndRemoves)
{
    ServerList list;
    // Each add also makes its address current, so h49 is current after the loop.
    for (int i = 0; i < 50; ++i)
        ASSERT_FALSE(add_server_address(list, "https://h" + std::to_string(i) + ".example.net").is_error());
    EXPECT_EQ(list.servers.size(), 50u);

    // A 51st new origin is refused, and current stays unchanged.
    auto refused = add_server_address(list, "https://new.example.net");
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().user_text, texts::too_many_servers);
    EXPECT_EQ(list.current, "https://h49.example.net");

    // A saved origin is accepted again and made current even at the limit.
    ASSERT_FALSE(add_server_address(list, " HTTPS://H3.example.net/page ").is_error());
    EXPECT_EQ(list.current, "https://h3.example.net");
    EXPECT_EQ(list.servers.size(), 50u);

    // Plain http to a host other than a loopback one is refused.
    auto bad = add_server_address(list, "http://example.net");
    ASSERT_TRUE(bad.is_error());
    EXPECT_EQ(bad.error().user_text, texts::address_not_allowed);

    // An unparsable address removes nothing. Any URL of a saved origin removes that origin, and
    // removing the current one clears current.
    remove_server_address(list, "not an address");
    EXPECT_EQ(list.servers.size(), 50u);
    remove_server_address(list, "https://h3.example.net/other");
    EXPECT_EQ(list.servers.size(), 49u);
    EXPECT_FALSE(list.current);
    remove_server_address(list, "https://h4.example.net");
    EXPECT_EQ(list.servers.size(), 48u);
}

TEST(ServerListRecord, ConcurrentUpdatesLoseNothing)
{
    ScratchDir dirs;
    constexpr int writers = 8;
    constexpr int adds = 6;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < writers; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < adds; ++i) {
                    auto address = "https://w" + std::to_string(t) + "-" + std::to_string(i) + ".example.net";
                    // TRY passes a refused add back as the update's error. 8 × 6 = 48 distinct
                    // origins stay under the limit of 50, so every add should succeed.
                    auto updated = update_server_list(dirs.path(), [&](ServerList& list) -> Result<Change> {
                        TRY(add_server_address(list, address));
                        return Change::Save;
                    });
                    EXPECT_FALSE(updated.is_error());
                }
            });
        }
    }
    EXPECT_EQ(load_server_list(dirs.path()).servers.size(), static_cast<std::size_t>(writers * adds));
    EXPECT_TRUE(leftovers(dirs.path()).empty());
}

TEST(StartupTarget, ChoosesTheFirstWindow)
{
    using Kind = StartPage::Kind;
    struct Case {
        char const* name;
        std::optional<std::string> current;
        LocalState state;
        std::uint64_t now;
        StartPage expected;
    };
    LocalState running;
    running.installed = true;
    running.run = true;
    running.url = "http://127.0.0.1:8123";
    // Returns a copy of running that is held until the given time, or held with no end when passed
    // nullopt.
    auto held_until = [&](std::optional<std::uint64_t> until) {
        auto state = running;
        state.held = true;
        state.held_until = until;
        return state;
    };
    auto published = running;
    published.public_url = "https://parvel.tail.ts.net";
    auto not_installed = running;
    not_installed.installed = false;
    // A remote current wins. current equal to the local url, the published address, or a loopback
    // host with an explicit port opens Local. A hold ends once now reaches held_until: 1000 at now
    // 1000 is over, but at 999 it is not. A hold with no end, or a state that is not installed,
    // opens Welcome.
    Case const cases[] = {
        { "no current, running", std::nullopt, running, 0, { Kind::Local, {} } },
        { "remote current", "https://home.example.net", running, 0, { Kind::Remote, "https://home.example.net" } },
        { "own url", "http://127.0.0.1:8123", running, 0, { Kind::Local, {} } },
        { "published address", "https://parvel.tail.ts.net", published, 0, { Kind::Local, {} } },
        { "loopback with port", "http://localhost:3000", running, 0, { Kind::Local, {} } },
        { "localhost without port is remote", "http://localhost", running, 0, { Kind::Remote, "http://localhost" } },
        { "hold ends exactly now", std::nullopt, held_until(1000), 1000, { Kind::Local, {} } },
        { "hold not over", std::nullopt, held_until(1000), 999, { Kind::Welcome, {} } },
        { "hold without end", std::nullopt, held_until(std::nullopt), 99999, { Kind::Welcome, {} } },
        { "run but not installed", "http://127.0.0.1:8123", not_installed, 0, { Kind::Welcome, {} } },
        { "nothing", std::nullopt, LocalState {}, 0, { Kind::Welcome, {} } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ServerList list;
        list.current = c.current;
        EXPECT_EQ(startup_target(list, c.state, c.now), c.expected);
    }
}

TEST(StartupTarget, ChecksPagePaths)
{
    struct Case {
        char const* name;
        std::optional<std::string> page;
        std::optional<std::string> expected;
    };
    // A path must start with exactly one slash, be at most 512 bytes long, and contain no
    // backslash, carriage return or line feed; a missing path becomes "/".
    Case const cases[] = {
        { "none", std::nullopt, "/" },
        { "root", "/", "/" },
        { "with query", "/org/a/home?x=1", "/org/a/home?x=1" },
        { "512 bytes", "/" + std::string(511, 'a'), "/" + std::string(511, 'a') },
        { "513 bytes", "/" + std::string(512, 'a'), std::nullopt },
        { "empty", "", std::nullopt },
        { "relative", "org", std::nullopt },
        { "two slashes", "//evil.example", std::nullopt },
        { "backslash", "/a\\b", std::nullopt },
        { "line feed", "/a\nb", std::nullopt },
        { "carriage return", "/a\rb", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = home_page_path(c.page ? std::optional<std::string_view>(*c.page) : std::nullopt);
        if (c.expected) {
            ASSERT_FALSE(path.is_error());
            EXPECT_EQ(path.value(), *c.expected);
        } else {
            ASSERT_TRUE(path.is_error());
            EXPECT_EQ(path.error().user_text, texts::page_path_invalid);
        }
    }
    EXPECT_EQ(local_authorize_url(8123, "req_1"), "http://127.0.0.1:8123/autorizar?req=req_1");
}

TEST(LocalChoiceArgument, ReadsTheInstallChoice)
{
    struct Case {
        char const* name;
        char const* text;
        std::optional<LocalChoice> expected;
    };
    // Unknown keys are ignored and a null name counts as absent, but a wrong type for any known
    // key refuses the whole choice.
    Case const cases[] = {
        { "without reach", R"({"name":"小明"})", LocalChoice { false, "小明", std::nullopt } },
        { "everything", R"({"reach":true,"name":null,"email":"a@b.c","other":1})",
            LocalChoice { true, std::nullopt, "a@b.c" } },
        { "empty", "{}", LocalChoice {} },
        { "reach not a boolean", R"({"reach":"yes"})", std::nullopt },
        { "name not a text", R"({"name":5})", std::nullopt },
        { "not an object", "[]", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_local_choice(nlohmann::json::parse(c.text)), c.expected);
    }
}
