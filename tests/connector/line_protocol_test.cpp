/*
 * Tests the connector line protocol in three ways. Builders of the JSON config lines are checked
 * against their exact compact serialisation. The commands sent to a spawned child are read back
 * from what a scripted runtime copy recorded on that child's stdin. The parsers for state,
 * preview, identity, pair and folder-settings replies are driven by case tables. All tests share
 * one registration and 32-character identifiers, so expected strings can be built by concatenation
 * and foreign identifiers are easy to swap in.
 */
#include "backend/runtime_copy.h"
#include "connector/line_protocol.h"
#include "connector/texts.h"
#include "support/identifiers.h"
#include "support/json.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace connector;
using Json = nlohmann::json;

namespace {

// Every identifier here is 32 repeats of one lowercase hex character, matching A to E below;
// parsers compare incoming lines against these fields, so a line naming C as connector or home is
// foreign.
Registration const registration {
    .origin = "https://home.example",
    .home_instance_id = std::string(32, 'a'),
    .connector_id = std::string(32, 'b'),
    .name = "书房",
    .paired_principal_id = std::string(32, 'c'),
    .credential_epoch = std::string(32, 'd'),
    .trust_epoch = std::string(32, 'e'),
    .storage = SecretStorage::Keychain,
    .enabled = true,
};
// G uses '9' so a generation is a valid lowercase hex identifier yet differs from every
// registration field; C doubles as the foreign identifier in the tables.
std::string const A(32, 'a'), B(32, 'b'), C(32, 'c'), D(32, 'd'), E(32, 'e'), G(32, '9');

// Expected strings list keys in alphabetical order because nlohmann::json keeps object members in
// a sorted map, so the compact form is deterministic.
std::string compact(Json const& value)
{
    return support::to_compact_json(value).value();
}

TEST(LineProtocol, ConfigurationLinesAreByteExact)
{
    // With no capture path the line has no desktop_capture member, browser_preview and file_access
    // are fixed true, and the registration's name, storage and enabled fields are not sent.
    EXPECT_EQ(compact(build_connect_config(registration, false, std::string(40, 't'), std::nullopt)),
        R"({"allow_loopback_http":false,"browser_preview":true,"connector_id":")" + B + R"(","credential_epoch":")" + D
            + R"(","file_access":true,"home_instance_id":")" + A
            + R"(","operation":"connect","origin":"https://home.example",)" + R"("paired_principal_id":")" + C
            + R"(","token":")" + std::string(40, 't') + R"(","trust_epoch":")" + E + R"("})");
    // Only a substring is checked: by key order desktop_capture lands between credential_epoch and
    // file_access.
    auto with_capture = compact(build_connect_config(registration, true, "t", "/opt/p/bin/parvel-desktop-capture"));
    EXPECT_NE(with_capture.find(R"("credential_epoch":")" + D
                  + R"(","desktop_capture":"/opt/p/bin/parvel-desktop-capture","file_access":true)"),
        std::string::npos);

    // The two numbers are passed as integers but come out as a two-element array of decimal
    // strings; the registration's five identifiers nest under binding, and the UTF-8 alias and
    // path appear unescaped.
    EXPECT_EQ(compact(build_folder_grant_config(registration, "文档", "/home/u/文档", 2049, 131, true, false)),
        R"({"alias":"文档","binding":{"connector_id":")" + B + R"(","credential_epoch":")" + D
            + R"(","home_instance_id":")" + A + R"(","paired_principal_id":")" + C + R"(","trust_epoch":")" + E
            + R"("},"directory":"/home/u/文档","directory_identity":["2049","131"],"operation":"grant","read":true,"write":false})");

    // The builder makes its own connector_id, so the test only checks it is a hex identifier, then
    // overwrites it with B to compare the rest byte for byte.
    auto pair = build_pair_config("https://home.example", A, false, "ABCDEFGH2345", "书房").value();
    EXPECT_TRUE(support::is_hex_id(pair["connector_id"].get<std::string>()));
    pair["connector_id"] = B;
    EXPECT_EQ(compact(pair),
        R"({"allow_loopback_http":false,"code":"ABCDEFGH2345","connector_id":")" + B + R"(","home_instance_id":")" + A
            + R"(","name":"书房","operation":"pair","origin":"https://home.example"})");
}

TEST(LineProtocol, CommandLinesReachTheChildByteForByte)
{
    // Later sends go to a closed stdin; with SIGPIPE ignored the write fails with an error instead
    // of ending the test process.
    support::ignore_sigpipe();
    ScratchDir scratch;
    RuntimeCopy runtime(scratch.path());
    // Scripts the runtime copy's computer-connector to answer connect with G as both desktop and
    // browser generation, the value each preview command below names.
    runtime.set_control(
        { { "computer-connector", { { "connect", { { "desktop_generation", G }, { "browser_generation", G } } } } } });
    auto command = connector_command({ ConnectorRuntime::Kind::Packaged, runtime.program(), {} }, scratch.path());
    command.argv.push_back("computer-connector");
    // The connect config becomes the first stdin line, so the four commands that follow make five
    // lines in all.
    auto spawned = spawn_connector(
        command, build_connect_config(registration, false, std::string(40, 't'), std::nullopt), connector_line_limit);
    ASSERT_FALSE(spawned.is_error()) << spawned.error().user_text;
    auto& process = *spawned.value().first;
    // The first two booleans select desktop or browser and start or stop, as the expected lines
    // show: start lines carry allow_control, browser starts also carry allow_login and the task
    // code, stop lines carry only generation and type.
    ASSERT_FALSE(send_preview_command(process, G, true, true, std::nullopt, true, false).is_error());
    ASSERT_FALSE(send_preview_command(process, G, true, false, std::nullopt, false, false).is_error());
    ASSERT_FALSE(send_preview_command(process, G, false, true, std::string(32, 'f'), true, true).is_error());
    ASSERT_FALSE(confirm_revocation(process).is_error());

    // Polls the recorded events until five stdin lines exist, since the child reads
    // asynchronously; lines[0] is the config and is not checked here.
    auto lines = runtime.events("stdin", "computer-connector", [](auto const& found) { return found.size() >= 5; });
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1]["line"], R"({"allow_control":true,"generation":")" + G + R"(","type":"desktop_preview_start"})");
    EXPECT_EQ(lines[2]["line"], R"({"generation":")" + G + R"(","type":"desktop_preview_stop"})");
    EXPECT_EQ(lines[3]["line"],
        R"({"allow_control":true,"allow_login":true,"generation":")" + G + R"(","task_code":")" + std::string(32, 'f')
            + R"(","type":"browser_preview_start"})");
    EXPECT_EQ(lines[4]["line"], R"({"type":"revocation_persisted"})");
    // The scripted child recorded no protocol violation for any of these lines.
    EXPECT_TRUE(runtime.events_now("violation", "computer-connector").empty());

    // By now the child's stdin is closed, and both senders report texts::connector_input_closed
    // rather than some other failure.
    auto closed = send_preview_command(process, G, true, false, std::nullopt, false, false);
    ASSERT_TRUE(closed.is_error());
    EXPECT_EQ(closed.error().user_text, texts::connector_input_closed);
    EXPECT_EQ(confirm_revocation(process).error().user_text, texts::connector_input_closed);
}

TEST(LineProtocol, StateLines)
{
    // A well-formed state line has exactly these four members.
    auto line = [](std::string state) {
        return Json { { "type", "state" }, { "home_instance_id", A }, { "connector_id", B }, { "state", state } };
    };
    struct Case {
        char const* name;
        Json line;
        std::optional<std::string> state;
    };
    // Only an object with exactly four members, both identifiers equal to the registration's and a
    // recognised text state is accepted; online and replaced pass, paused does not.
    Case const cases[] = {
        { "online", line("online"), "online" },
        { "replaced", line("replaced"), "replaced" },
        { "unknown state", line("paused"), std::nullopt },
        { "a fifth member",
            [&] {
                auto l = line("online");
                l["x"] = 1;
                return l;
            }(),
            std::nullopt },
        { "another connector",
            [&] {
                auto l = line("online");
                l["connector_id"] = C;
                return l;
            }(),
            std::nullopt },
        { "another home",
            [&] {
                auto l = line("online");
                l["home_instance_id"] = C;
                return l;
            }(),
            std::nullopt },
        { "state not text",
            [&] {
                auto l = line("online");
                l["state"] = 1;
                return l;
            }(),
            std::nullopt },
        { "not an object", Json::array({ "state" }), std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_state_line(c.line, registration), c.state);
    }
}

TEST(LineProtocol, PreviewLines)
{
    // A well-formed preview line has exactly these five members.
    auto line = [](std::string type, std::string state) {
        return Json { { "type", type }, { "home_instance_id", A }, { "connector_id", B }, { "generation", G },
            { "state", state } };
    };
    struct Case {
        char const* name;
        Json line;
        std::optional<ShareState> state;
        bool desktop;
    };
    // Desktop lines may report the controlling states, browser lines only idle or unavailable
    // among those shown; starting is never reported, and a generation in upper-case hex is
    // rejected.
    Case const cases[] = {
        { "desktop controlling", line("desktop_preview", "controlling"), ShareState::Controlling, true },
        { "desktop sharing with control", line("desktop_preview", "sharing_with_control"),
            ShareState::SharingWithControl, true },
        { "browser idle", line("browser_preview", "idle"), ShareState::Idle, false },
        { "browser unavailable", line("browser_preview", "unavailable"), ShareState::Unavailable, false },
        { "browser controlling", line("browser_preview", "controlling"), std::nullopt, false },
        { "browser sharing with control", line("browser_preview", "sharing_with_control"), std::nullopt, false },
        { "starting is not reported", line("desktop_preview", "starting"), std::nullopt, true },
        { "upper-case generation",
            [&] {
                auto l = line("desktop_preview", "idle");
                l["generation"] = std::string(32, 'F');
                return l;
            }(),
            std::nullopt, true },
        { "four members",
            [&] {
                auto l = line("desktop_preview", "idle");
                l.erase("generation");
                return l;
            }(),
            std::nullopt, true },
        { "six members",
            [&] {
                auto l = line("desktop_preview", "idle");
                l["x"] = 1;
                return l;
            }(),
            std::nullopt, true },
        { "another connector",
            [&] {
                auto l = line("desktop_preview", "idle");
                l["connector_id"] = C;
                return l;
            }(),
            std::nullopt, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto report = parse_preview_line(c.line, registration);
        // Presence is asserted first so that the optional is only dereferenced when a report is
        // expected.
        ASSERT_EQ(report.has_value(), c.state.has_value());
        if (report) {
            EXPECT_EQ(report->state, *c.state);
            EXPECT_EQ(report->desktop, c.desktop);
            EXPECT_EQ(report->generation, G);
        }
    }
}

TEST(LineProtocol, IdentityReplies)
{
    // The base reply spans protocol 0 to 3, lists control-only among other features and carries an
    // unknown member, all accepted; merge_patch with null deletes a member, which the
    // missing-field cases rely on.
    auto reply = [](std::string const& patch) {
        Json value = { { "home_instance_id", A }, { "type", "identity" }, { "protocol_min", 0 }, { "protocol_max", 3 },
            { "features", { "other", "control-only" } }, { "extra", true } };
        value.merge_patch(Json::parse(patch));
        return value;
    };
    struct Case {
        char const* name;
        Json reply;
        std::string_view text; // empty: accepted
    };
    // Protocol bounds must be JSON integers and features must contain the exact lowercase
    // control-only; a bad home identifier yields home_identity_missing even when the type is also
    // wrong, so the home check comes first.
    Case const cases[] = {
        { "min 0, max 3, other members", reply("{}"), {} },
        { "min 2", reply(R"({"protocol_min":2})"), texts::home_protocol_incompatible },
        { "max 1.0", reply(R"({"protocol_max":1.0})"), texts::home_protocol_incompatible },
        { "max as text", reply(R"({"protocol_max":"1"})"), texts::home_protocol_incompatible },
        { "min negative", reply(R"({"protocol_min":-1})"), texts::home_protocol_incompatible },
        { "CONTROL-ONLY", reply(R"({"features":["CONTROL-ONLY"]})"), texts::home_protocol_incompatible },
        { "another type", reply(R"({"type":"paired"})"), texts::home_protocol_incompatible },
        { "no features", reply(R"({"features":null})"), texts::home_protocol_incompatible },
        { "upper-case home", reply(R"({"home_instance_id":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})"),
            texts::home_identity_missing },
        { "no home, wrong type", reply(R"({"home_instance_id":null,"type":"x"})"), texts::home_identity_missing },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = check_identity_reply(c.reply);
        // On success the parser returns the home identifier, here A.
        ASSERT_EQ(checked.is_error(), !c.text.empty());
        if (checked.is_error())
            EXPECT_EQ(checked.error().user_text, c.text);
        else
            EXPECT_EQ(checked.value(), A);
    }
}

TEST(LineProtocol, PairReplies)
{
    // The base reply carries a 512-byte token of tildes and an extra member, both accepted.
    auto reply = [](std::string const& patch) {
        Json value = { { "type", "paired" }, { "home_instance_id", A }, { "connector_id", B },
            { "token", std::string(512, '~') }, { "paired_principal_id", C }, { "credential_epoch", D },
            { "trust_epoch", E }, { "extra", 1 } };
        value.merge_patch(Json::parse(patch));
        return value;
    };
    struct Case {
        char const* name;
        Json reply;
        std::string_view text;
    };
    // Errors are reported in a fixed precedence: identity or type mismatch, then the token (31
    // bytes is too short, a space is refused), principal, credential epoch, trust epoch, and last
    // a principal that is text but not a hex identifier.
    Case const cases[] = {
        { "a 512-byte token", reply("{}"), {} },
        { "another connector", reply(R"({"connector_id":")" + C + R"("})"), texts::pair_identity_mismatch },
        { "another type", reply(R"({"type":"identity"})"), texts::pair_identity_mismatch },
        { "a token with a space", reply(R"({"token":"aaaaaaaaaaaaaaaa aaaaaaaaaaaaaaaa"})"),
            texts::pair_token_invalid },
        { "a 31-byte token", reply(R"({"token":")" + std::string(31, 'a') + R"("})"), texts::pair_token_invalid },
        { "principal not text", reply(R"({"paired_principal_id":1})"), texts::pair_principal_invalid },
        { "credential epoch missing", reply(R"({"credential_epoch":null})"), texts::pair_credential_epoch_invalid },
        { "trust epoch not text", reply(R"({"trust_epoch":[]})"), texts::pair_trust_epoch_invalid },
        { "principal text but no identifier", reply(R"({"paired_principal_id":"abc"})"),
            texts::pair_registration_invalid },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_pair_reply(c.reply, "https://home.example", A, B, "书房");
        ASSERT_EQ(parsed.is_error(), !c.text.empty());
        if (parsed.is_error()) {
            EXPECT_EQ(parsed.error().user_text, c.text);
            continue;
        }
        // The reply carries no storage or enabled value, so equality with the fixture shows the
        // parser sets Keychain storage and enabled, with the name taken from its argument.
        EXPECT_EQ(parsed.value().first, registration);
        EXPECT_EQ(parsed.value().second, std::string(512, '~'));
    }
}

TEST(LineProtocol, FolderSettingsReplies)
{
    struct Case {
        char const* name;
        Json reply;
        std::string_view text;
    };
    // Only a boolean true ok succeeds, returning the whole reply; ok false passes the child's
    // error text through verbatim, and anything else, including the string true, gives
    // folder_settings_not_saved.
    Case const cases[] = {
        { "ok", { { "ok", true }, { "folders", Json::array() } }, {} },
        { "ok false with an error", { { "ok", false }, { "error", "文件夹不存在" } }, "文件夹不存在" },
        { "ok as text without an error", { { "ok", "true" } }, texts::folder_settings_not_saved },
        { "not an object", Json::array(), texts::folder_settings_not_saved },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = folder_settings_result(c.reply);
        ASSERT_EQ(result.is_error(), !c.text.empty());
        if (result.is_error())
            EXPECT_EQ(result.error().user_text, c.text);
        else
            EXPECT_EQ(result.value(), c.reply);
    }
}

}
