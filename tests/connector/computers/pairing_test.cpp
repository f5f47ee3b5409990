/*
 * Tests pairing a computer with a home from start to finish. preview_pairing asks the connector
 * for the home's identity and holds a preview. confirm_pairing uses that preview up, checks the
 * code and name, and asks the person through scripted dialogs. It then sends the pair request,
 * keeps the credential in the keychain or, if the person agrees, in a private file, saves the
 * registration and starts the connector. The fixture's m_app, m_dialogs, m_runtime and m_keychain
 * persist across calls within a test, so results are read back through config_lines (what the
 * connector was told), stored() and in_memory(). Many cases check that a failure or the app's exit
 * leaves behind no registration, no credential and no started connector.
 */
#include "connector/computers_fixture.h"
#include "connector/computers_list.h"
#include "connector/pairing.h"
#include "connector/removal.h"
#include "connector/startup_pass.h"
#include "connector/stray_credentials.h"
#include "connector/texts.h"
#include "support/identifiers.h"
#include "support/storage_texts.h"

#include <sys/stat.h>

#include <deque>
#include <future>
#include <optional>
#include <thread>

using namespace connector;
using namespace std::chrono_literals;

namespace {

class Pairing : public ComputersFixture {
protected:
    // Returns the preview id, or an empty string after a recorded failure, so the test goes on
    // instead of aborting.
    std::string preview(std::string const& address = "https://home.example")
    {
        auto previewed = preview_pairing(m_app, address);
        EXPECT_FALSE(previewed.is_error()) << previewed.error().user_text;
        return previewed.is_error() ? std::string() : previewed.value().preview_id;
    }

    // Reduces the result to "ok" or the user-facing text, so cases compare directly with texts::
    // constants. The default code and name are valid inputs.
    std::string confirm_error(
        std::string const& id, std::string_view code = "ABCDEFGH2345", std::string_view name = "书房")
    {
        auto confirmed = confirm_pairing(m_app, m_dialogs.ui(), id, code, name);
        return confirmed.is_error() ? confirmed.error().user_text : std::string("ok");
    }

    // The keychain account of the last pairing's credential, from what its connector was told.
    std::string last_paired_account()
    {
        // back() takes the most recent pair request, so at least one must have been sent. The
        // account is home_instance_id and connector_id joined by a colon, the form the keychain
        // and the stray list are compared against.
        auto const pair = config_lines("pair").back();
        return pair["home_instance_id"].get<std::string>() + ":" + pair["connector_id"].get<std::string>();
    }
};

TEST_F(Pairing, PreviewThenConfirmationStoresAndConnects)
{
    auto previewed = preview_pairing(m_app, " https://Home.Example:443/ ");
    ASSERT_FALSE(previewed.is_error()) << previewed.error().user_text;
    auto const& p = previewed.value();
    EXPECT_TRUE(support::is_hex_id(p.preview_id));
    EXPECT_EQ(p.origin, "https://home.example");
    EXPECT_TRUE(support::is_hex_id(p.home_instance_id));
    // With default timings the serialized preview reports expiresIn 300.
    EXPECT_EQ(serialize_pair_preview(p),
        (Json { { "previewId", p.preview_id }, { "origin", "https://home.example" },
            { "homeInstanceId", p.home_instance_id }, { "expiresIn", 300 } }));
    // The identity request carries the normalized origin, and plain loopback HTTP is not allowed
    // for an https home.
    EXPECT_EQ(config_lines("identity"),
        (std::vector<Json> {
            { { "allow_loopback_http", false }, { "operation", "identity" }, { "origin", "https://home.example" } } }));

    // "abcd-efgh 2345" loses its hyphen and space and is upper-cased to "ABCDEFGH2345", as the
    // pair line shows. The name loses its leading ASCII spaces and its trailing ideographic space
    // U+3000.
    ASSERT_EQ(confirm_error(p.preview_id, "abcd-efgh 2345", "  书房\u3000"), "ok");
    // Exactly one dialog is shown, the confirmation naming the home, its identity and the computer
    // name.
    ASSERT_EQ(m_dialogs.seen.size(), 1u);
    EXPECT_EQ(m_dialogs.seen[0].title, "确认连接这台电脑");
    EXPECT_EQ(m_dialogs.seen[0].confirm_label, "确认配对");
    EXPECT_EQ(m_dialogs.seen[0].message,
        "家：https://home.example\n家身份：" + p.home_instance_id
            + "\n电脑名称：书房\n\n配对只登记身份并保持主动连接。文件夹须在本机另行选择并授权。");
    auto pair_lines = config_lines("pair");
    ASSERT_EQ(pair_lines.size(), 1u);
    EXPECT_EQ(pair_lines[0]["code"], "ABCDEFGH2345");
    EXPECT_EQ(pair_lines[0]["name"], "书房");
    EXPECT_EQ(pair_lines[0]["home_instance_id"], p.home_instance_id);

    auto file = stored();
    ASSERT_EQ(file.registrations.size(), 1u);
    auto const& r = file.registrations[0];
    EXPECT_EQ(r.origin, "https://home.example");
    EXPECT_EQ(r.home_instance_id, p.home_instance_id);
    EXPECT_EQ(r.connector_id, pair_lines[0]["connector_id"]);
    EXPECT_EQ(r.name, "书房");
    EXPECT_EQ(r.storage, SecretStorage::Keychain);
    // The token is in the keychain, and no file exists at the private-file path for the same key.
    EXPECT_TRUE(has_credential(r)) << "the token sits in the Secret Service";
    EXPECT_FALSE(std::filesystem::exists(
        dir() / "secrets" / credential_file_path(dir() / "secrets", credential_key(r)).value().filename()));
    // The connector comes up asynchronously, so wait_until polls for the online status.
    EXPECT_TRUE(wait_until([&] { return status_of(r.home_instance_id) == "online"; }));

    auto listed = list_computers(m_app).value();
    ASSERT_EQ(listed["computers"].size(), 1u);
    EXPECT_EQ(listed["computers"][0]["state"], "online");
    EXPECT_EQ(listed["computers"][0]["secretStorage"], "keychain");
    // Capabilities are not yet reported right after the connection is made.
    EXPECT_EQ(listed["computers"][0]["capabilitiesReady"], false);
    EXPECT_TRUE(listed["autoPairing"].is_null());

    // The consumed preview is gone. A fresh preview of the same origin yields the same home, which
    // is refused as already paired.
    EXPECT_EQ(confirm_error(p.preview_id), texts::preview_unknown) << "a preview is used once";
    EXPECT_EQ(confirm_error(preview()), texts::home_already_paired) << "the same origin names the same home";
}

// Only four previews may be held at once, and a fifth is refused until one expires.
TEST_F(Pairing, AtMostFourPreviewsWaitEachForItsLifetime)
{
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i)
        ids.push_back(preview("https://home" + std::to_string(i) + ".example"));
    auto fifth = preview_pairing(m_app, "https://home4.example");
    ASSERT_TRUE(fifth.is_error());
    EXPECT_EQ(fifth.error().user_text, texts::too_many_previews);

    // The first one's lifetime ends now.
    m_app.manager->state()
        .with([&](ConnectorState& s) { s.previews.at(ids[0]).expires_at = std::chrono::steady_clock::now(); })
        .release_value();
    // With expires_at set to now, the first confirmation reports the expiry and drops the preview,
    // so the second finds nothing.
    EXPECT_EQ(confirm_error(ids[0]), texts::preview_expired);
    EXPECT_EQ(confirm_error(ids[0]), texts::preview_unknown);
    m_app.manager->state()
        .with([&](ConnectorState& s) { s.previews.at(ids[1]).expires_at = std::chrono::steady_clock::now(); })
        .release_value();
    // ids[1] has expired but is still held; the new preview prunes it. ids[0] was already dropped,
    // so ids[2], ids[3] and the new one remain: 3.
    ASSERT_FALSE(preview_pairing(m_app, "https://home4.example").is_error())
        << "expired previews are pruned at the next preview";
    EXPECT_EQ(m_app.manager->state().with([](ConnectorState& s) { return s.previews.size(); }).value(), 3u);
    // Expired previews never reach the confirmation dialog.
    EXPECT_TRUE(m_dialogs.seen.empty());

    // The lifetime is a parameter: a shortened one ends a preview on its own.
    ConnectorTimings timings;
    timings.preview_lifetime = 1ms;
    // A new manager discards the old previews. With a 1 ms lifetime, the 2 ms sleep is enough to
    // expire the preview.
    m_app.manager = std::make_shared<ConnectorManager>(timings);
    auto shortlived = preview();
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(confirm_error(shortlived), texts::preview_expired);
}

// Each bad input is refused before any dialog, and the preview is used up anyway, so the follow-up
// confirmation gets preview_unknown.
TEST_F(Pairing, ConfirmationRefusesBadInputsAndUsesThePreviewUpEvenThen)
{
    struct Case {
        char const* name;
        std::string code;
        std::string computer;
        std::string_view text;
    };
    // Zero, one, eight and nine are outside the accepted code characters. A tab survives
    // normalization, so it is refused. Eleven characters is one short. A name of spaces trims to
    // nothing, 65 characters exceeds the limit, and control characters are refused.
    Case const cases[] = {
        { "zero in the code", "ABCDEFGH2340", "书房", texts::pair_input_invalid },
        { "one, eight and nine", "ABCDEFGH2189", "书房", texts::pair_input_invalid },
        { "tab between groups", "ABCDEF\tGH2345", "书房", texts::pair_input_invalid },
        { "eleven characters", "ABCDEFGH234", "书房", texts::pair_input_invalid },
        { "name of spaces", "ABCDEFGH2345", "   ", texts::pair_input_invalid },
        { "name of 65", "ABCDEFGH2345", std::string(65, 'n'), texts::pair_input_invalid },
        { "name with a control", "ABCDEFGH2345", "a\x01", texts::pair_input_invalid },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = preview();
        EXPECT_EQ(confirm_error(id, c.code, c.computer), c.text);
        EXPECT_EQ(confirm_error(id), texts::preview_unknown);
    }
    EXPECT_TRUE(m_dialogs.seen.empty());
    // Validation happens before the pair request, so the connector was told nothing.
    EXPECT_TRUE(config_lines("pair").empty()) << "nothing reached the home";
    // A well-formed id that no preview holds.
    EXPECT_EQ(confirm_error(std::string(32, 'a')), texts::preview_unknown);

    // A "no" to the confirmation dialog ends the pairing without sending a pair request.
    m_dialogs.answers = { false };
    EXPECT_EQ(confirm_error(preview()), texts::pairing_declined);
    EXPECT_TRUE(config_lines("pair").empty());
    // 64 characters is the largest name accepted, so the refusal at 65 is a boundary and not a
    // general length rule.
    EXPECT_EQ(confirm_error(preview(), "ABCDEFGH2345", std::string(64, 'n')), "ok") << "64 characters are a name";
}

// Malformed or foreign replies from the connector become distinct user texts, and nothing is
// stored.
TEST_F(Pairing, HomeRepliesAreChecked)
{
    struct Case {
        char const* name;
        Json control;
        bool at_preview;
        std::string_view text;
    };
    std::string const other(32, '7');
    // The identity cases fail at the preview: a reply with no home id, a protocol range of 2..2
    // only, or a silent connector that exits. The pair cases fail at confirmation: credentials for
    // another home and connector, or an error reply from the home, both reported as
    // pair_identity_mismatch.
    Case const cases[] = {
        { "identity without a home", { { "identity", { { "reply", { { "type", "identity" } } } } } }, true,
            texts::home_identity_missing },
        { "identity of protocol 2 only",
            { { "identity",
                { { "reply",
                    { { "type", "identity" }, { "home_instance_id", other }, { "protocol_min", 2 },
                        { "protocol_max", 2 }, { "features", { "control-only" } } } } } } },
            true, texts::home_protocol_incompatible },
        { "no reply", { { "identity", { { "silent", true }, { "exit_after_reply", true } } } }, true,
            texts::connector_reply_invalid },
        { "pair reply for another connector",
            { { "pair",
                { { "reply",
                    { { "type", "paired" }, { "home_instance_id", other }, { "connector_id", other },
                        { "token", std::string(40, 't') }, { "paired_principal_id", other },
                        { "credential_epoch", "1" }, { "trust_epoch", "1" } } } } } },
            false, texts::pair_identity_mismatch },
        { "pair refused by the home",
            { { "pair", { { "reply", { { "type", "error" }, { "error", "配对码无效" } } } } } }, false,
            texts::pair_identity_mismatch },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        m_runtime.set_control({ { "computer-connector", c.control } });
        auto previewed = preview_pairing(m_app, "https://home.example");
        if (c.at_preview) {
            ASSERT_TRUE(previewed.is_error());
            EXPECT_EQ(previewed.error().user_text, c.text);
            continue;
        }
        ASSERT_FALSE(previewed.is_error());
        EXPECT_EQ(confirm_error(previewed.value().preview_id), c.text);
        EXPECT_TRUE(stored().registrations.empty());
    }
}

// The keychain refuses the store. The person confirms the pairing, then declines the private-file
// fallback.
TEST_F(Pairing, WhenTheKeychainRefusesTheUserChoosesThePrivateFileOrNothing)
{
    use_memory_keychain();
    m_keychain->fail_store = true;
    m_dialogs.answers = { true, false };
    EXPECT_EQ(confirm_error(preview()), texts::private_file_declined);
    ASSERT_EQ(m_dialogs.seen.size(), 2u);
    EXPECT_EQ(m_dialogs.seen[1].title, "系统秘密存储不可用");
    EXPECT_EQ(m_dialogs.seen[1].confirm_label, "使用私有文件");
    EXPECT_EQ(m_dialogs.seen[1].message,
        "电脑凭据尚未保存到系统钥匙串。是否明确改为本机私有文件？\n\n这是降级存储：目录权限 0700、文件权限 "
        "0600；凭据不进入家的备份。取消后不会启动连接，家中刚创建的登记可在家里移除。");
    EXPECT_TRUE(stored().registrations.empty());
    EXPECT_FALSE(std::filesystem::exists(dir() / "secrets") && !std::filesystem::is_empty(dir() / "secrets"));
    // Every stdin message is accounted for by identity and pair requests, so no long-running
    // connector was given input.
    EXPECT_TRUE(m_runtime.events_now("stdin", "computer-connector").size()
        == config_lines("identity").size() + config_lines("pair").size())
        << "no connector was started";

    // Accepting the fallback writes the credential with mode 0600 inside a 0700 secrets directory.
    m_dialogs.answers = { true, true };
    ASSERT_EQ(confirm_error(preview()), "ok");
    auto r = stored().registrations.at(0);
    EXPECT_EQ(r.storage, SecretStorage::PrivateFile);
    auto file = credential_file_path(dir() / "secrets", credential_key(r)).value();
    // Zero-initialized so the mode checks read only what stat fills in.
    struct stat info { };
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir() / "secrets").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(wait_until([&] { return status_of(r.home_instance_id) == "online"; }));
}

// A question the exit ended is nobody's answer: the pairing ends as the application quits, not
// as a decline, and keeps nothing.
TEST_F(Pairing, AQuestionTheExitEndsKeepsNothingAndSaysTheAppIsQuitting)
{
    // ScriptedUi::ended_by_exit answers a dialog that the application's exit closed.
    use_memory_keychain();
    struct Case {
        char const* name;
        bool keychain_refuses;
        std::deque<std::optional<bool>> answers;
        std::size_t pairs_sent;
    };
    // If the exit comes at the confirmation, no pair request is sent. If it comes at the
    // private-file question, the pair request has already gone out, so one is counted.
    Case const cases[] = {
        { "the pairing's confirmation", false, { ScriptedUi::ended_by_exit }, 0 },
        { "the private-file question", true, { true, ScriptedUi::ended_by_exit }, 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        m_keychain->fail_store = c.keychain_refuses;
        m_dialogs.seen.clear();
        m_dialogs.answers = c.answers;
        // Pair lines accumulate across cases in the same fixture, so the count is taken relative
        // to this case's start.
        auto const pairs_before = config_lines("pair").size();
        EXPECT_EQ(confirm_error(preview()), texts::app_exiting);
        EXPECT_EQ(m_dialogs.seen.size(), c.answers.size());
        EXPECT_EQ(config_lines("pair").size(), pairs_before + c.pairs_sent);
        auto const file = stored();
        EXPECT_TRUE(file.registrations.empty());
        EXPECT_TRUE(file.auto_pair_blocked.empty());
        EXPECT_FALSE(std::filesystem::exists(dir() / "secrets") && !std::filesystem::is_empty(dir() / "secrets"));
        EXPECT_EQ(m_runtime.events_now("stdin", "computer-connector").size(),
            config_lines("identity").size() + config_lines("pair").size())
            << "no connector was started";
    }
}

// If the registration cannot be saved after the keychain store, the credential is deleted again
// and no connection is left.
TEST_F(Pairing, ACredentialIsDeletedWhenTheRegistrationCannotBeSaved)
{
    auto id = preview();
    // A folder in the file's place: the rename of the new file fails.
    std::filesystem::remove(dir() / "registrations.json");
    std::filesystem::create_directories(dir() / "registrations.json" / "occupied");
    EXPECT_EQ(confirm_error(id), support::texts::private_file_not_saved);
    auto pair = config_lines("pair").at(0);
    // Only the ids that were sent matter for finding the credential, so they replace
    // registration('a')'s own.
    Registration sent = registration('a');
    sent.home_instance_id = pair["home_instance_id"];
    sent.connector_id = pair["connector_id"];
    EXPECT_FALSE(has_credential(sent)) << "the Secret Service item was removed again";
    EXPECT_TRUE(in_memory().registrations.empty());
    EXPECT_EQ(status_of(sent.home_instance_id), "(none)");
}

// The keychain gives up on the save: the item is looked at again. One whose state stays unknown
// goes on the list whatever the person answers, and the next pass takes it away.
TEST_F(Pairing, AKeychainSaveWithoutAnAnswerLeavesNoItemBehind)
{
    using Write = MemorySecretStore::Write;
    // Bounds how long, and how often, the item is looked up again after a store that got no
    // answer.
    KeychainSettle const settle { .limit = 50ms, .pause = 1ms };
    struct Case {
        char const* name;
        UnknownStore store;
        std::deque<std::optional<bool>> answers; // the pairing's confirmation, then the private file's
        std::string_view outcome;
        std::optional<SecretStorage> storage; // of the new registration, if any
        bool listed;
    };
    // Written: the item is found and kept, not listed. Never written: the private file is offered
    // instead. Held with lookups timing out: the state stays unknown, so the account is listed
    // whatever the answer. The exit: the account is listed and the pairing reports that the app is
    // quitting.
    Case const cases[] = {
        { "written all the same", { .code = ErrorCode::TimedOut, .write = Write::Now }, { true }, "ok",
            SecretStorage::Keychain, false },
        { "not written", { .code = ErrorCode::TimedOut, .write = Write::Never }, { true, false },
            texts::private_file_declined, std::nullopt, false },
        { "no answer to the looks either: a private file",
            { .code = ErrorCode::TimedOut, .write = Write::Held, .lookups_time_out = true }, { true, true }, "ok",
            SecretStorage::PrivateFile, true },
        { "no answer to the looks either: nothing",
            { .code = ErrorCode::TimedOut, .write = Write::Held, .lookups_time_out = true }, { true, false },
            texts::private_file_declined, std::nullopt, true },
        { "the exit", { .code = ErrorCode::Cancelled, .write = Write::Now, .exit = true }, { true }, texts::app_exiting,
            std::nullopt, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with a fresh memory keychain, manager and files.
        start_over_with_memory_keychain(settle);
        m_dialogs.seen.clear();
        m_dialogs.answers = c.answers;
        auto const id = preview();
        make_stores_unknown(c.store);
        EXPECT_EQ(confirm_error(id), c.outcome);
        EXPECT_EQ(m_dialogs.seen.size(), c.answers.size()) << "the private file is offered where no item was found";
        auto const account = last_paired_account();
        auto const registrations = stored().registrations;
        ASSERT_EQ(registrations.size(), c.storage ? 1u : 0u);
        if (c.storage) {
            EXPECT_EQ(registrations[0].storage, *c.storage);
        }
        EXPECT_EQ(load_stray_credentials(dir()), c.listed ? std::vector { account } : std::vector<std::string> {});

        // The keychain answers again and finishes what it was asked; the next launch's pass takes
        // away what no registration names.
        m_keychain->complete_held_stores();
        m_keychain->lookups_time_out = false;
        stop_all_connectors(*m_app.manager);
        m_app.manager = make_manager(settle);
        start_connectors_worker(m_app);
        // Only the case that saved a keychain registration keeps its item.
        auto const kept = c.storage == SecretStorage::Keychain ? std::vector { account } : std::vector<std::string> {};
        EXPECT_EQ(m_keychain->accounts(credential_service), kept) << "no item that no registration names";
        EXPECT_TRUE(load_stray_credentials(dir()).empty());
    }
}

// The registration cannot be saved and the fresh item cannot be taken away again: it is listed
// for the next pass.
TEST_F(Pairing, AnItemThatCannotBeTakenBackIsListed)
{
    // The registration cannot be saved, and removing the fresh keychain item fails as well.
    use_memory_keychain();
    auto id = preview();
    std::filesystem::remove(dir() / "registrations.json");
    std::filesystem::create_directories(dir() / "registrations.json" / "occupied");
    m_keychain->fail_remove = true;
    EXPECT_EQ(confirm_error(id), support::texts::private_file_not_saved);
    auto const account = last_paired_account();
    EXPECT_TRUE(m_keychain->has(credential_service, account));
    EXPECT_EQ(load_stray_credentials(dir()), std::vector { account });

    // The directory is removed so the file can be written again. The pass in the next start then
    // removes the listed item and clears the list.
    std::filesystem::remove_all(dir() / "registrations.json");
    m_keychain->fail_remove = false;
    m_app.manager = make_manager();
    start_connectors_worker(m_app);
    EXPECT_FALSE(m_keychain->has(credential_service, account));
    EXPECT_TRUE(load_stray_credentials(dir()).empty());
}

// With credential lookups failing, the connector cannot start. The pairing reports
// paired_not_connected but keeps both the registration and its credential.
TEST_F(Pairing, AConnectorThatCannotStartLeavesTheRegistrationInError)
{
    use_memory_keychain();
    m_keychain->fail_lookup = true;
    EXPECT_EQ(confirm_error(preview()), texts::paired_not_connected);
    auto r = stored().registrations.at(0);
    EXPECT_TRUE(m_keychain->has(credential_service, credential_account(credential_key(r)).value()))
        << "the credential stays";
    auto listed = list_computers(m_app).value();
    EXPECT_EQ(listed["computers"][0]["state"], "error");
}

// While the keychain store is waiting on a possible prompt, a removal on another thread must
// finish. The callback waits up to 10 s for it, so a pairing that held the command lock through
// the store would fail this.
TEST_F(Pairing, TheKeychainMayPromptButHoldsNoOtherCommandMeanwhile)
{
    use_memory_keychain();
    auto a = registration('a');
    install_registrations({ a });
    std::optional<KeychainPrompt> prompt;
    std::promise<bool> removed;
    std::thread other;
    // While the person would still be answering the keyring's prompt, another changing command runs.
    m_keychain->set_while_storing([&](KeychainPrompt p) {
        prompt = p;
        other = std::thread(
            [&] { removed.set_value(!remove_computer(m_app, m_dialogs.ui(), a.home_instance_id).is_error()); });
        auto done = removed.get_future();
        EXPECT_EQ(done.wait_for(10s), std::future_status::ready) << "the removal waited for the pairing";
    });
    EXPECT_EQ(confirm_error(preview()), "ok");
    // Joined before the std::thread is destroyed, since destroying a joinable thread terminates
    // the program.
    other.join();
    EXPECT_EQ(prompt, KeychainPrompt::Allowed);
    auto file = stored();
    ASSERT_EQ(file.registrations.size(), 1u);
    EXPECT_NE(file.registrations[0].home_instance_id, a.home_instance_id)
        << "the removal went through, the new pairing was kept";
    EXPECT_TRUE(wait_until([&] { return status_of(file.registrations[0].home_instance_id) == "online"; }));
}

// Plain HTTP is accepted only for the origin local_home_origin currently returns, and it is
// checked again at confirmation.
TEST_F(Pairing, PlainHttpOnlyForTheLocalHomeThatStillRuns)
{
    std::optional<std::string> local = "http://127.0.0.1:4312";
    m_app.local_home_origin = [&local] { return local; };
    // Port 4313 is not the local home's port, so the request is refused.
    auto refused = preview_pairing(m_app, "http://127.0.0.1:4313");
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().user_text, texts::plain_http_refused);
    // The stand-in asks a loopback home for its identity; here nothing listens, so script it.
    m_runtime.set_control({ { "computer-connector",
        { { "identity",
            { { "reply",
                { { "type", "identity" }, { "home_instance_id", std::string(32, '5') }, { "protocol_min", 1 },
                    { "protocol_max", 1 }, { "features", { "control-only" } } } } } } } } });
    auto id = preview("http://127.0.0.1:4312");
    // For the local home, the identity request allows loopback HTTP.
    EXPECT_EQ(config_lines("identity").back()["allow_loopback_http"], true);
    local = "http://127.0.0.1:4399"; // the local home restarted on another port
    // The preview was taken for port 4312, which is no longer the local home, so the confirmation
    // refuses it.
    EXPECT_EQ(confirm_error(id), texts::plain_http_refused);
}

// Only ASCII spaces and hyphens are removed, and case is left alone. A tab and the Unicode hyphen
// U+2010 remain, which is why the tab code above is refused.
TEST(PairingCode, SpacesAndHyphensGoEverythingElseStays)
{
    EXPECT_EQ(normalize_pairing_code(" ab-cd ef--gh "), "abcdefgh");
    EXPECT_EQ(normalize_pairing_code("ab\tcd"), "ab\tcd");
    EXPECT_EQ(normalize_pairing_code("ab\u2010cd"), "ab\u2010cd");
}

}
