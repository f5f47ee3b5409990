/*
 * Tests the registrations file that load_registrations, save_registrations, parse_configuration
 * and the disable and block helpers read and write inside a scratch folder. The fixture gives the
 * folder and file paths, and load_fresh writes raw text and then loads it into a new
 * ConnectorManager, so no case sees state from an earlier load. The cases check the exact bytes
 * written (key order, UTF-8 kept as is), the folder and file permissions, and which text refuses a
 * damaged or an invalid document. They also test count and size limits on both sides of each edge,
 * that a FIFO in the file's place fails without blocking, and that a change to an in-memory
 * Configuration takes hold only once its save succeeds.
 */
#include "connector/registration_store.h"
#include "connector/texts.h"
#include "support/identifiers.h"
#include "support/planted_fifo.h"
#include "support/scratch_dir.h"
#include "support/test_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

using namespace connector;
using OrderedJson = nlohmann::ordered_json;

namespace {

// Two different 32-character lower-case ids that pass the id checks; the refusal cases use an
// upper-case 'A' id to break that rule.
std::string const home_a(32, 'a');
std::string const home_b(32, 'b');

// Builds one registration with every key in the order the file is written; enabled defaults to
// true. Because ordered_json keeps insertion order, the dumped text has the same key order that a
// save produces.
OrderedJson registration_json(std::string const& home, bool enabled = true)
{
    return OrderedJson {
        { "origin", "https://home.example" },
        { "home_instance_id", home },
        { "connector_id", std::string(32, 'c') },
        { "name", "书房的电脑" },
        { "paired_principal_id", std::string(32, 'd') },
        { "credential_epoch", std::string(32, 'e') },
        { "trust_epoch", std::string(32, 'f') },
        { "storage", "keychain" },
        { "enabled", enabled },
    };
}

// A whole document with the three top-level keys in file order: installation id, the given
// registration array (empty by default) and an empty block map.
OrderedJson document(OrderedJson registrations = OrderedJson::array())
{
    return OrderedJson { { "installation_id", std::string(32, '1') }, { "registrations", std::move(registrations) },
        { "auto_pair_blocked", OrderedJson::object() } };
}

// Returns only the permission bits (mask 0777), so 0600 compares without the file-type bits; a
// failed stat is reported as a test failure and leaves the zeroed struct, giving 0.
unsigned mode_of(std::filesystem::path const& path)
{
    struct stat info { };
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 0777;
}

class RegistrationStore : public testing::Test {
protected:
    // The fixture does not create this folder, so a first load must make it and give it its mode.
    std::filesystem::path dir() const { return m_scratch / "config" / "computer-connections"; }
    std::filesystem::path file() const { return dir() / "registrations.json"; }

    // A new manager per call means a file is judged by itself: a manager that has already loaded
    // ignores later edits to the file, as the hand-edit test shows.
    Result<void> load_fresh(std::string const& content)
    {
        write_file(file(), content);
        ConnectorManager manager;
        return load_registrations(manager, dir());
    }

    ScratchDir m_scratch;
};

// With neither folder nor file present, a load creates both privately and writes an empty document
// with a newly made installation id.
TEST_F(RegistrationStore, FirstLoadWritesTheEmptyDocumentPrivately)
{
    ConnectorManager manager;
    ASSERT_FALSE(load_registrations(manager, dir()).is_error());
    EXPECT_EQ(mode_of(dir()), 0700u);
    EXPECT_EQ(mode_of(file()), 0600u);
    auto text = read_file(file());
    // The id is read back from the manager's state, so the file text is checked against the id
    // that was actually adopted.
    auto id = manager.state().with([](ConnectorState& s) { return s.configuration->installation_id; }).value();
    EXPECT_TRUE(support::is_hex_id(id));
    // The expected text is compact JSON with no spaces or trailing newline.
    EXPECT_EQ(text, R"({"installation_id":")" + id + R"(","registrations":[],"auto_pair_blocked":{}})");
}

TEST_F(RegistrationStore, WritesEveryKeyInFileOrderAndKeepsNonAsciiAsUtf8)
{
    Configuration configuration;
    configuration.installation_id = std::string(32, '1');
    // Parsing a document is how the test obtains a Registration with enabled false, which then
    // becomes the only registration saved.
    configuration.registrations.push_back(
        parse_configuration(document(OrderedJson::array({ registration_json(home_a, false) })).dump())
            .value()
            .registrations.at(0));
    // Inserted with home b first, yet the expected text lists home a first: the block map is
    // written sorted by key, not in insertion order.
    configuration.auto_pair_blocked = { { home_b, "removed" }, { home_a, "secret_storage" } };
    ASSERT_FALSE(save_registrations(dir(), configuration).is_error());
    EXPECT_EQ(read_file(file()),
        R"({"installation_id":"11111111111111111111111111111111","registrations":[{"origin":"https://home.example",)"
        R"("home_instance_id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","connector_id":"cccccccccccccccccccccccccccccccc",)"
        R"("name":"书房的电脑","paired_principal_id":"dddddddddddddddddddddddddddddddd",)"
        R"("credential_epoch":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","trust_epoch":"ffffffffffffffffffffffffffffffff",)"
        R"("storage":"keychain","enabled":false}],"auto_pair_blocked":{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa":"secret_storage",)"
        R"("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb":"removed"}})");
}

TEST_F(RegistrationStore, RefusesDamagedAndInvalidDocumentsWithTheirTexts)
{
    // Takes a function that edits one valid registration and returns a whole one-registration
    // document as text, so each case differs from a valid file in one field.
    auto with_registration = [](auto change) {
        auto registration = registration_json(home_a);
        change(registration);
        return document(OrderedJson::array({ registration })).dump();
    };
    // 257 blocks, one past the 256 that the valid-edges test accepts; "%032x" gives 32 lower-case
    // hex digits, so i = 255 becomes thirty zeros followed by "ff".
    OrderedJson blocks_257 = OrderedJson::object();
    for (int i = 0; i < 257; ++i) {
        char key[33];
        std::snprintf(key, sizeof key, "%032x", i);
        blocks_257[key] = "removed";
    }
    // 17 registrations with distinct homes, one past the 16 accepted elsewhere.
    OrderedJson seventeen = OrderedJson::array();
    for (int i = 0; i < 17; ++i) {
        char key[33];
        std::snprintf(key, sizeof key, "%032x", i);
        seventeen.push_back(registration_json(key));
    }
    struct Case {
        char const* name;
        std::string content;
        std::string_view text;
    };
    // registrations_damaged covers structural faults (not JSON, extra or missing keys, wrong
    // types, a repeated key); registrations_invalid covers well-formed documents that break a
    // value rule (id case, counts, block reason, duplicate home, origin, name).
    Case const cases[] = {
        { "not JSON", "{", texts::registrations_damaged },
        { "extra top-level key",
            [] {
                auto d = document();
                d["x"] = 1;
                return d.dump();
            }(),
            texts::registrations_damaged },
        { "extra registration key", with_registration([](OrderedJson& r) { r["x"] = 1; }),
            texts::registrations_damaged },
        { "registration without enabled", with_registration([](OrderedJson& r) { r.erase("enabled"); }),
            texts::registrations_damaged },
        { "enabled as text", with_registration([](OrderedJson& r) { r["enabled"] = "true"; }),
            texts::registrations_damaged },
        { "unknown storage", with_registration([](OrderedJson& r) { r["storage"] = "file"; }),
            texts::registrations_damaged },
        { "repeated key", R"({"installation_id":"x","installation_id":"y","registrations":[]})",
            texts::registrations_damaged },
        { "no registrations", R"({"installation_id":"11111111111111111111111111111111"})",
            texts::registrations_damaged },
        { "upper-case installation id",
            [] {
                auto d = document();
                d["installation_id"] = std::string(32, 'A');
                return d.dump();
            }(),
            texts::registrations_invalid },
        { "17 registrations", document(seventeen).dump(), texts::registrations_invalid },
        { "257 blocks",
            [&] {
                auto d = document();
                d["auto_pair_blocked"] = blocks_257;
                return d.dump();
            }(),
            texts::registrations_invalid },
        { "block reason disabled",
            [] {
                auto d = document();
                d["auto_pair_blocked"][home_a] = "disabled";
                return d.dump();
            }(),
            texts::registrations_invalid },
        { "same home twice",
            document(OrderedJson::array({ registration_json(home_a), registration_json(home_a) })).dump(),
            texts::registrations_invalid },
        { "origin with a trailing slash",
            with_registration([](OrderedJson& r) { r["origin"] = "https://home.example/"; }),
            texts::registrations_invalid },
        { "name of control characters", with_registration([](OrderedJson& r) { r["name"] = "a\u0085b"; }),
            texts::registrations_invalid },
        { "blank name", with_registration([](OrderedJson& r) { r["name"] = " \u3000 "; }),
            texts::registrations_invalid },
    };
    // Every case also checks that the file is unchanged, so a refused load never replaces it the
    // way a first load writes an empty document.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = load_fresh(c.content);
        ASSERT_TRUE(loaded.is_error());
        EXPECT_EQ(loaded.error().user_text, c.text);
        EXPECT_EQ(read_file(file()), c.content) << "a refused file is never overwritten";
    }
}

TEST_F(RegistrationStore, AcceptsTheValidEdgesOfTheDocument)
{
    OrderedJson sixteen = OrderedJson::array();
    for (int i = 0; i < 16; ++i) {
        char key[33];
        std::snprintf(key, sizeof key, "%032x", i);
        sixteen.push_back(registration_json(key));
    }
    OrderedJson blocks_256 = OrderedJson::object();
    for (int i = 0; i < 256; ++i) {
        char key[33];
        std::snprintf(key, sizeof key, "%032x", i);
        // "unknown_registration" is a third accepted block reason besides "removed" and
        // "secret_storage".
        blocks_256[key] = "unknown_registration";
    }
    // A document without a block map loads, while one without registrations is damaged.
    auto without_blocks = document();
    without_blocks.erase("auto_pair_blocked");
    struct Case {
        char const* name;
        std::string content;
    };
    Case const cases[] = {
        { "16 registrations", document(sixteen).dump() },
        { "256 blocks",
            [&] {
                auto d = document();
                d["auto_pair_blocked"] = blocks_256;
                return d.dump();
            }() },
        { "no block map", without_blocks.dump() },
        { "64-character name",
            [] {
                // 64 copies of a character that takes three UTF-8 bytes, 192 bytes in all, must
                // still be accepted as a name.
                std::string name;
                for (int i = 0; i < 64; ++i)
                    name += "机";
                return document(OrderedJson::array({ [&] {
                    auto r = registration_json(home_a);
                    r["name"] = name;
                    return r;
                }() }))
                    .dump();
            }() },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(load_fresh(c.content).is_error());
    }
}

TEST_F(RegistrationStore, ReadsAtMost65536Bytes)
{
    auto body = document(OrderedJson::array({ registration_json(home_a) })).dump();
    // Pads the document with spaces to an exact byte size; size must be at least body.size(), or
    // the unsigned subtraction wraps around.
    auto padded = [&](std::size_t size) { return body + std::string(size - body.size(), ' '); };
    // 65536 bytes loads and 65537 is refused with registrations_too_long, so the limit includes
    // the 65536th byte.
    EXPECT_FALSE(load_fresh(padded(65536)).is_error());
    auto too_long = load_fresh(padded(65537));
    ASSERT_TRUE(too_long.is_error());
    EXPECT_EQ(too_long.error().user_text, texts::registrations_too_long);
}

TEST_F(RegistrationStore, AFifoInTheFilesPlaceIsUnreadableAtOnce)
{
    std::filesystem::create_directories(dir());
    // Opening a FIFO for reading blocks until a writer appears; the load must fail with
    // registrations_unreadable instead of waiting on it.
    PlantedFifo fifo(file());
    ASSERT_TRUE(fifo.planted());
    ConnectorManager manager;
    auto loaded = load_registrations(manager, dir());
    EXPECT_FALSE(fifo.released()) << "the load waited on the FIFO";
    ASSERT_TRUE(loaded.is_error());
    EXPECT_EQ(loaded.error().user_text, texts::registrations_unreadable);
}

TEST_F(RegistrationStore, ARepairedFileLoadsWithoutARestartAndHandEditsAreIgnoredOnceLoaded)
{
    // One manager is used throughout: a failed load leaves it able to load the repaired file
    // later.
    ConnectorManager manager;
    write_file(file(), "{");
    ASSERT_TRUE(load_registrations(manager, dir()).is_error());
    write_file(file(), document(OrderedJson::array({ registration_json(home_a) })).dump());
    ASSERT_FALSE(load_registrations(manager, dir()).is_error());

    // The manager has already loaded, so this hand-edited empty document is ignored and the
    // registration stays in memory.
    write_file(file(), document().dump());
    ASSERT_FALSE(load_registrations(manager, dir()).is_error());
    auto count = manager.state().with([](ConnectorState& s) { return s.configuration->registrations.size(); }).value();
    EXPECT_EQ(count, 1u);
}

TEST_F(RegistrationStore, AProductionIdentifierGetsNoFolder)
{
    auto config = m_scratch / "config" / "com.lumaq.parvel.dev";
    // The production identifier is refused before anything is created, so no config folder
    // appears.
    auto refused = connections_dir("com.lumaq.parvel", config);
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().user_text, texts::wrong_channel);
    EXPECT_FALSE(std::filesystem::exists(m_scratch / "config"));

    // A config folder lookup that is itself an error gives config_dir_unknown instead of a path.
    auto unknown = connections_dir("com.lumaq.parvel.dev", Error::make(ErrorCode::NotFound, "x"));
    ASSERT_TRUE(unknown.is_error());
    EXPECT_EQ(unknown.error().user_text, texts::config_dir_unknown);

    // The development identifier gets config/computer-connections; finding the path creates
    // nothing on disk.
    auto dir = connections_dir("com.lumaq.parvel.dev", config);
    ASSERT_FALSE(dir.is_error());
    EXPECT_EQ(dir.value(), config / "computer-connections");
    EXPECT_FALSE(std::filesystem::exists(dir.value())) << "finding the folder creates nothing";
}

TEST_F(RegistrationStore, ChangesAreAdoptedOnlyWhenSaved)
{
    write_file(file(), document(OrderedJson::array({ registration_json(home_a) })).dump());
    ConnectorManager manager;
    ASSERT_FALSE(load_registrations(manager, dir()).is_error());
    auto configuration = manager.state().with([](ConnectorState& s) { return *s.configuration; }).value();

    // A home with no registration fails with no_such_registration.
    auto missing = disable_registration(dir(), configuration, home_b);
    ASSERT_TRUE(missing.is_error());
    EXPECT_EQ(missing.error().user_text, texts::no_such_registration);

    // A file in place of the folder makes every save fail.
    auto saved_text = read_file(file());
    std::filesystem::rename(dir(), m_scratch / "moved");
    write_file(dir(), "");
    auto failed = disable_registration(dir(), configuration, home_a);
    ASSERT_TRUE(failed.is_error());
    // A failed save leaves the in-memory configuration as it was: the registration is still
    // enabled and no block was added.
    EXPECT_TRUE(configuration.registrations.at(0).enabled) << "memory keeps the registration enabled";
    EXPECT_TRUE(record_auto_pair_block(dir(), configuration, home_b, "removed").is_error());
    EXPECT_TRUE(configuration.auto_pair_blocked.empty());
    std::filesystem::remove(dir());
    std::filesystem::rename(m_scratch / "moved", dir());

    // With the folder put back, the same disable call saves, updates memory and returns the
    // registration with enabled false; the file then parses back equal to the configuration in
    // memory.
    auto disabled = disable_registration(dir(), configuration, home_a);
    ASSERT_FALSE(disabled.is_error());
    EXPECT_FALSE(disabled.value().enabled);
    EXPECT_FALSE(configuration.registrations.at(0).enabled);
    EXPECT_NE(read_file(file()), saved_text);
    EXPECT_EQ(parse_configuration(read_file(file())).value(), configuration);
}

TEST_F(RegistrationStore, TheBlockMapStopsGrowingAt256)
{
    Configuration configuration {
        .installation_id = std::string(32, '1'), .registrations = {}, .auto_pair_blocked = {}
    };
    // Fills the block map to its 256 limit with the keys thirty-two zeros up to thirty zeros
    // followed by "ff".
    for (int i = 0; i < 256; ++i) {
        char key[33];
        std::snprintf(key, sizeof key, "%032x", i);
        configuration.auto_pair_blocked[key] = "removed";
    }
    // A new key added to a full map is refused, and nothing is written, not even the folder's
    // file.
    auto full = record_auto_pair_block(dir(), configuration, std::string(32, 'f'), "removed");
    ASSERT_TRUE(full.is_error());
    EXPECT_EQ(full.error().user_text, texts::auto_pair_block_unavailable);
    EXPECT_FALSE(std::filesystem::exists(file()));

    // Thirty-two zeros is the key made when i = 0 and is already present, so changing its reason
    // does not grow the map and succeeds even at the limit.
    ASSERT_FALSE(record_auto_pair_block(dir(), configuration, std::string(32, '0'), "secret_storage").is_error());
    EXPECT_EQ(configuration.auto_pair_blocked.at(std::string(32, '0')), "secret_storage");

    // An upper-case key and the reason "disabled" are both refused with the same
    // auto_pair_block_unavailable text.
    for (auto [key, reason] : { std::pair { std::string(32, 'A'), "removed" }, std::pair { home_a, "disabled" } }) {
        auto bad = record_auto_pair_block(dir(), configuration, key, reason);
        ASSERT_TRUE(bad.is_error());
        EXPECT_EQ(bad.error().user_text, texts::auto_pair_block_unavailable);
    }
}

}
