/*
 * Drives native automatic pairing of the local home from end to end. The fixture's packaged
 * runtime is started as the home with a one-time pairing ticket, recorded in the test's own
 * Backend. The connectors worker's start-up pass, or native_auto_pair alone, then runs against it.
 * Results are read back from the manager's auto_pairing status, the stored registrations file, the
 * runtime's request transcript and the keychain. Tables script the runtime's routes or the
 * keychain's failures. The last tests stop a real Secret Service daemon at CreateItem to show that
 * no keychain item outlives its registration.
 */
#include "backend/backend_start.h"
#include "connector/auto_pair.h"
#include "connector/computers_fixture.h"
#include "connector/computers_list.h"
#include "connector/observed_secret_store.h"
#include "connector/startup_pass.h"
#include "connector/stray_credentials.h"
#include "connector/test_keyring.h"
#include "connector/texts.h"

using namespace connector;
using namespace std::chrono_literals;

namespace {

// The local home that this application started: the stand-in server with its one-time ticket,
// recorded in a Backend of the test's own.
class AutoPair : public ComputersFixture {
protected:
    // The application gets the test's Backend and an origin read through m_local_origin at each
    // call, so a test can change the origin after start_home to one the home does not serve.
    void SetUp() override
    {
        ComputersFixture::SetUp();
        m_app.backend = m_backend;
        m_app.local_home_origin = [this] { return m_local_origin; };
    }
    void TearDown() override
    {
        ComputersFixture::TearDown();
        // stop_home ends whatever home the test started last, including one left by the final row
        // of a table.
        m_backend->stop_home();
    }

    // Each call stops the previous home and starts a new one, so every call issues a fresh ticket.
    // Passing 0s gives a ticket that has already expired when the pass reads it.
    void start_home(std::chrono::seconds ticket_lifetime = backend::pairing_ticket_lifetime)
    {
        m_backend->stop_home();
        backend::StartLimits limits;
        limits.poll_interval = 20ms;
        limits.ticket_lifetime = ticket_lifetime;
        auto started = backend::start_packaged_runtime(m_runtime.program(), std::nullopt,
            { { m_scratch / "data/home", m_runtime.web() }, m_scratch / "data/backend.log" }, std::string(64, 'k'),
            "0.3.20", limits);
        ASSERT_FALSE(started.is_error()) << started.error().detail;
        m_port = started.value().port;
        // The origin is built from the port the runtime reports, in the loopback http form that
        // the first test finds stored as the registration's origin.
        m_local_origin = "http://127.0.0.1:" + std::to_string(m_port);
        ASSERT_FALSE(m_backend->record_started_home(std::move(started.value().child), started.value().info).is_error());
    }

    // A route, keyed by method and path, changes what the server answers. It can give a status
    // with a body, merge members into the usual reply, or set silent to drop the connection.
    void script_routes(Json routes) { m_runtime.set_control({ { "server", { { "routes", std::move(routes) } } } }); }

    // The home's instance id keys the blocks in the registrations file and starts every keychain
    // account of this home, followed by a colon.
    std::string home_id() { return read_file(m_scratch / "data/home/.parvel/home-instance-id"); }

    std::optional<AutoPairStatus> status()
    {
        // Reads auto_pairing under the manager's state lock; an empty optional means the pass set
        // no status.
        return m_app.manager->state().with([](ConnectorState& s) { return s.auto_pairing; }).value();
    }

    // The keychain account of the credential the last native pairing request asked for.
    std::string sent_account()
    {
        // The connector_id of the last native-pair request wins, as later requests overwrite
        // earlier ones. The account can therefore be named even when no registration was saved.
        std::string connector_id;
        for (auto const& request : m_runtime.events_now("request")) {
            if (request.value("target", "") == "/api/computers/native-pair")
                connector_id = Json::parse(request.value("body", "")).value("connector_id", "");
        }
        return home_id() + ":" + connector_id;
    }

    // The accounts of the stored registrations whose credential lives in the keychain.
    std::vector<std::string> registered_accounts()
    {
        std::vector<std::string> accounts;
        for (auto const& r : stored().registrations) {
            if (r.storage == SecretStorage::Keychain)
                accounts.push_back(credential_account(credential_key(r)).value());
        }
        return accounts;
    }

    // As at the next launch: a new manager, whose start-up pass reads everything again.
    void next_launch(KeychainSettle settle = {})
    {
        // The old manager's connectors are stopped before it is replaced. settle sets how the new
        // manager looks again at a store that went unanswered: limit is the total time, and pause
        // is the gap between looks.
        stop_all_connectors(*m_app.manager);
        m_app.manager = make_manager(settle);
        start_connectors_worker(m_app);
    }

    int native_pair_requests()
    {
        // Tests remove the transcript between rows, so this count covers only requests since the
        // last removal.
        int count = 0;
        for (auto const& request : m_runtime.events_now("request"))
            count += request.value("target", "") == "/api/computers/native-pair" ? 1 : 0;
        return count;
    }

    // The same Backend is handed to m_app.backend, so the test and the application share one
    // record of the started home and its ticket.
    std::shared_ptr<backend::Backend> m_backend = std::make_shared<backend::Backend>();
    std::optional<std::string> m_local_origin;
    std::uint16_t m_port = 0;
};

TEST_F(AutoPair, PairsOnceWithTheTicketAndStartsTheNewConnector)
{
    start_home();
    start_connectors_worker(m_app);
    ASSERT_TRUE(status());
    EXPECT_EQ(status()->state, "paired");
    EXPECT_EQ(status()->message, texts::auto_paired);
    auto file = stored();
    ASSERT_EQ(file.registrations.size(), 1u);
    auto const r = file.registrations[0];
    EXPECT_EQ(r.origin, *m_local_origin);
    EXPECT_EQ(r.home_instance_id, home_id());
    EXPECT_EQ(r.name, "这台电脑");
    EXPECT_EQ(r.storage, SecretStorage::Keychain);
    EXPECT_TRUE(file.auto_pair_blocked.empty());
    EXPECT_TRUE(has_credential(r));
    // wait_until polls until the connector of the new registration reports online, which shows
    // that this pass, not a later one, started it.
    EXPECT_TRUE(wait_until([&] { return status_of(r.home_instance_id) == "online"; })) << "the same pass started it";
    auto connect = config_lines("connect");
    ASSERT_EQ(connect.size(), 1u);
    EXPECT_EQ(connect[0]["allow_loopback_http"], true);

    auto const requests = m_runtime.events_now("request");
    auto pair = std::find_if(requests.begin(), requests.end(),
        [](Json const& e) { return e.value("target", "") == "/api/computers/native-pair"; });
    ASSERT_NE(pair, requests.end());
    EXPECT_EQ(
        Json::parse(pair->value("body", "")), (Json { { "connector_id", r.connector_id }, { "name", "这台电脑" } }));

    // The ticket is spent: a second pass asks nothing and keeps the status.
    start_connectors_worker(m_app);
    // One request after two passes shows the spent ticket was not used again.
    EXPECT_EQ(native_pair_requests(), 1);
    EXPECT_EQ(status()->state, "paired");
    // The computers list reports the same status to the page, under autoPairing.
    EXPECT_EQ(list_computers(m_app).value()["autoPairing"],
        (Json { { "state", "paired" }, { "message", texts::auto_paired } }));
}

TEST_F(AutoPair, OutcomesAndTheBlocksTheyLeave)
{
    // The message expected when a reply's shape differs, as with an added member; it has no
    // constant in texts.
    std::string const changed = "本机服务或登记应答已变化，自动配对未启用。请在家中检查本次登记后手工配对。";
    struct Case {
        char const* name;
        Json routes;
        std::string state;
        std::string_view message;
        std::optional<std::string> block; // left in registrations.json
        int requests; // native pairing requests sent
    };
    // Each failure after the native-pair request has gone out, whatever its kind, leaves an
    // unknown_registration block on the home. Identity replies with protocol_max 2 or a second
    // feature stop before any request and leave no block.
    Case const cases[] = {
        { "owner not claimed",
            { { "POST /api/computers/native-pair", { { "status", 409 }, { "body", { { "error", "owner" } } } } } },
            "owner_required", texts::auto_owner_required, "unknown_registration", 1 },
        { "ticket refused",
            { { "POST /api/computers/native-pair", { { "status", 403 }, { "body", Json::object() } } } }, "denied",
            texts::auto_denied, "unknown_registration", 1 },
        { "server error", { { "POST /api/computers/native-pair", { { "status", 500 }, { "body", Json::object() } } } },
            "error", texts::auto_outcome_unknown, "unknown_registration", 1 },
        { "connection dropped", { { "POST /api/computers/native-pair", { { "silent", true } } } }, "error",
            texts::auto_outcome_unknown, "unknown_registration", 1 },
        { "a seventh member", { { "POST /api/computers/native-pair", { { "merge", { { "extra", 1 } } } } } }, "error",
            changed, "unknown_registration", 1 },
        { "a token too short", { { "POST /api/computers/native-pair", { { "merge", { { "token", "short" } } } } } },
            "error", texts::auto_reply_invalid, "unknown_registration", 1 },
        { "identity of protocol 2", { { "GET /api/computers/identity", { { "merge", { { "protocol_max", 2 } } } } } },
            "error", texts::auto_identity_unconfirmed, std::nullopt, 0 },
        { "a second feature",
            { { "GET /api/computers/identity", { { "merge", { { "features", { "control-only", "files" } } } } } } },
            "error", texts::auto_identity_unconfirmed, std::nullopt, 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from a new manager, an empty registrations directory and an empty
        // transcript, so blocks and request counts belong to this row alone.
        m_app.manager = make_manager();
        std::filesystem::remove_all(dir());
        std::filesystem::remove(m_runtime.side_dir() / "runtime-transcript.jsonl");
        script_routes(c.routes);
        start_home();
        start_connectors_worker(m_app);
        ASSERT_TRUE(status());
        EXPECT_EQ(status()->state, c.state);
        EXPECT_EQ(status()->message, c.message);
        auto file = stored();
        EXPECT_TRUE(file.registrations.empty());
        if (c.block) {
            EXPECT_EQ(file.auto_pair_blocked, (std::map<std::string, std::string> { { home_id(), *c.block } }));
        } else {
            EXPECT_TRUE(file.auto_pair_blocked.empty());
        }
        EXPECT_EQ(native_pair_requests(), c.requests);
        // Whatever the outcome, the Backend no longer holds a ticket for the home.
        EXPECT_FALSE(m_backend->home_with_pairing_ticket()) << "the ticket is used or discarded";
        // A failed pairing leaves no credential under secrets, whether the directory exists or
        // not.
        EXPECT_TRUE(!std::filesystem::exists(dir() / "secrets") || std::filesystem::is_empty(dir() / "secrets"));
    }
}

TEST_F(AutoPair, BlockedAndKnownHomesAreLeftAlone)
{
    start_home();
    auto const home = home_id();
    struct Case {
        char const* name;
        std::map<std::string, std::string> blocked;
        bool registered;
        std::optional<std::string_view> message; // none: no status
    };
    // registration('a') comes from the fixture; only its home id is set to the running home's, so
    // this home counts as already registered.
    auto known = registration('a');
    known.home_instance_id = home;
    // A removed home and an earlier attempt both give a disabled status, with different messages.
    // A known home gives no status at all. None of these rows sends a request, and the ticket is
    // discarded in each.
    Case const cases[] = {
        { "removed here", { { home, "removed" } }, false, texts::auto_disabled_removed },
        { "an earlier attempt", { { home, "unknown_registration" } }, false, texts::auto_disabled_other },
        { "already registered", {}, true, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        m_app.manager = make_manager();
        start_home();
        install_registrations(
            c.registered ? std::vector<Registration> { known } : std::vector<Registration> {}, c.blocked);
        ASSERT_FALSE(load_registrations(*m_app.manager, dir()).is_error());
        // The pass is skipped here: registrations are loaded and native_auto_pair is called on
        // them directly.
        native_auto_pair(m_app, dir());
        if (c.message) {
            ASSERT_TRUE(status());
            EXPECT_EQ(status()->state, "disabled");
            EXPECT_EQ(status()->message, *c.message);
        } else {
            EXPECT_FALSE(status());
        }
        EXPECT_EQ(stored().auto_pair_blocked, c.blocked);
        EXPECT_EQ(native_pair_requests(), 0);
        EXPECT_FALSE(m_backend->home_with_pairing_ticket()) << "discarded";
    }

    // A 409 now: the next start of the local home shows the durable block.
    m_app.manager = make_manager();
    install_registrations({});
    script_routes({ { "POST /api/computers/native-pair", { { "status", 409 }, { "body", Json::object() } } } });
    start_home();
    start_connectors_worker(m_app);
    EXPECT_EQ(status()->state, "owner_required");
    // The 409 left a block, so the next start, with a fresh ticket, finds it and reports disabled
    // instead of asking again.
    m_app.manager = make_manager();
    start_home();
    start_connectors_worker(m_app);
    EXPECT_EQ(status()->state, "disabled");
    EXPECT_EQ(status()->message, texts::auto_disabled_other);
}

TEST_F(AutoPair, NothingHappensWithoutAFreshTicketOrItsOwnHome)
{
    // With no started home there is no ticket, so the pass sets no status.
    start_connectors_worker(m_app);
    EXPECT_FALSE(status()) << "no local home";

    start_home();
    // The origin changes after the home started, so the application's local origin no longer names
    // this home. The pass refuses with the origin message and discards the ticket.
    m_local_origin = "http://127.0.0.1:1";
    start_connectors_worker(m_app);
    ASSERT_TRUE(status());
    EXPECT_EQ(status()->message, texts::auto_origin_unconfirmed);
    EXPECT_FALSE(m_backend->home_with_pairing_ticket());

    m_app.manager = make_manager();
    // A zero lifetime makes the ticket expired before the pass reads it, so no request is sent.
    start_home(0s);
    start_connectors_worker(m_app);
    ASSERT_TRUE(status());
    EXPECT_EQ(status()->state, "expired");
    EXPECT_EQ(status()->message, "本机自动配对票据已过期，请重新启动本机服务或手工配对");
    EXPECT_EQ(native_pair_requests(), 0);
}

// The pass holds config_lock, which the person's answer must not hold: automatic pairing runs on
// its own and never has the keyring ask, where there is none yet as where it is locked.
TEST_F(AutoPair, NoKeyringPromptWhenTheKeyringIsMissingOrLocked)
{
    // A prompt would wait up to the keychain's prompt limit, longer than the test may take.
    m_app.keychain
        = std::make_shared<SecretServiceStore>(SecretServiceLimits { .call_limit = 10s, .prompt_limit = 600s });
    // The prompter holds any prompt unanswered, so a single prompt would block the pass and show
    // in shown().
    test_keyring::TestPrompter prompter(test_keyring::TestPrompter::Answer::Hold);
    for (auto const* keyring : { "missing", "locked" }) {
        SCOPED_TRACE(keyring);
        std::optional<test_keyring::RemovedLoginKeyring> removed;
        std::optional<test_keyring::LockedLoginKeyring> locked;
        // Each row either removes the login keyring or locks it, for as long as its optional
        // lives.
        if (std::string_view(keyring) == "missing")
            removed.emplace();
        else
            locked.emplace();
        std::filesystem::remove_all(dir());
        m_app.manager = make_manager();
        start_home();
        start_connectors_worker(m_app);
        ASSERT_TRUE(status());
        EXPECT_EQ(status()->state, "secret_storage");
        EXPECT_EQ(status()->message, texts::auto_secret_storage);
        EXPECT_EQ(stored().auto_pair_blocked, (std::map<std::string, std::string> { { home_id(), "secret_storage" } }));
        EXPECT_TRUE(stored().registrations.empty());
        EXPECT_EQ(prompter.shown(), 0);
        if (removed) {
            // With the keyring removed, the pass must not have created a default keyring of its
            // own either.
            EXPECT_FALSE(test_keyring::default_keyring()) << "no keyring was made";
        }
    }
}

TEST_F(AutoPair, NoPrivateFileWhenTheKeychainRefuses)
{
    use_memory_keychain();
    // The in-memory keychain refuses every store.
    m_keychain->fail_store = true;
    start_home();
    start_connectors_worker(m_app);
    ASSERT_TRUE(status());
    EXPECT_EQ(status()->state, "secret_storage");
    EXPECT_EQ(status()->message, texts::auto_secret_storage);
    EXPECT_EQ(stored().auto_pair_blocked, (std::map<std::string, std::string> { { home_id(), "secret_storage" } }));
    EXPECT_TRUE(stored().registrations.empty());
    // No dialog was opened, and no credential went to a private file in the keychain's place.
    EXPECT_TRUE(m_dialogs.seen.empty());
    EXPECT_TRUE(!std::filesystem::exists(dir() / "secrets") || std::filesystem::is_empty(dir() / "secrets"));
}

// A keychain that gives up on the store: the item is looked at again, and one whose state stays
// unknown goes on the list that the next pass sweeps, so no item stays that no registration names.
TEST_F(AutoPair, AStoreWithoutAnAnswerIsLookedAtAgainAndNeverLeftBehind)
{
    using Write = MemorySecretStore::Write;
    // A 50ms look-again with looks 1ms apart keeps each row short.
    KeychainSettle const settle { .limit = 50ms, .pause = 1ms };
    struct Case {
        char const* name;
        UnknownStore store;
        std::string state;
        std::optional<std::string> block;
        bool listed;
    };
    // A timed-out store whose item was written is found by a look and pairs. One never written is
    // confirmed absent and leaves a secret_storage block. One whose looks also time out stays
    // unknown, so its account goes on the stray list. A cancelled store at exit is listed too and
    // leaves unknown_registration.
    Case const cases[] = {
        { "written all the same", { .code = ErrorCode::TimedOut, .write = Write::Now }, "paired", std::nullopt, false },
        { "not written", { .code = ErrorCode::TimedOut, .write = Write::Never }, "secret_storage", "secret_storage",
            false },
        { "no answer to the looks either, written later",
            { .code = ErrorCode::TimedOut, .write = Write::Held, .lookups_time_out = true }, "secret_storage",
            "secret_storage", true },
        { "the exit, written all the same", { .code = ErrorCode::Cancelled, .write = Write::Now, .exit = true },
            "error", "unknown_registration", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        start_over_with_memory_keychain(settle);
        std::filesystem::remove(m_runtime.side_dir() / "runtime-transcript.jsonl");
        start_home();
        // Applies the row's store behaviour to the memory keychain before the pass runs.
        make_stores_unknown(c.store);
        start_connectors_worker(m_app);
        ASSERT_TRUE(status());
        EXPECT_EQ(status()->state, c.state);
        if (c.block) {
            EXPECT_EQ(stored().auto_pair_blocked, (std::map<std::string, std::string> { { home_id(), *c.block } }));
        } else {
            EXPECT_TRUE(stored().auto_pair_blocked.empty());
        }
        auto const account = sent_account();
        EXPECT_EQ(load_stray_credentials(dir()), c.listed ? std::vector { account } : std::vector<std::string> {});

        // The keychain answers again and finishes what it was asked.
        m_keychain->complete_held_stores();
        m_keychain->lookups_time_out = false;
        // Once held writes complete, every row but Write::Never has the item, which the next
        // launch must either keep for a registration or sweep away.
        EXPECT_EQ(m_keychain->has(credential_service, account), c.store.write != Write::Never);
        next_launch(settle);
        EXPECT_EQ(stored().registrations.size(), c.state == "paired" ? 1u : 0u);
        // After the next launch, the keychain's accounts equal the registered ones: only the
        // paired row keeps an item, and every listed one is removed.
        EXPECT_EQ(m_keychain->accounts(credential_service), registered_accounts())
            << "no item that no registration names";
        EXPECT_TRUE(load_stray_credentials(dir()).empty());
    }
}

// The registration cannot be saved and the fresh item cannot be taken away again: it is listed
// for the next pass.
TEST_F(AutoPair, AnItemThatCannotBeTakenBackIsListed)
{
    use_memory_keychain();
    start_home();
    // Removal fails, and during the store the registrations file is replaced by a directory.
    // Saving then fails after the item exists, and the item cannot be taken back.
    m_keychain->fail_remove = true;
    m_keychain->set_while_storing([this](KeychainPrompt) {
        std::filesystem::remove(dir() / "registrations.json");
        std::filesystem::create_directories(dir() / "registrations.json" / "occupied");
    });
    start_connectors_worker(m_app);
    ASSERT_TRUE(status());
    EXPECT_EQ(status()->state, "error");
    auto const account = sent_account();
    EXPECT_TRUE(m_keychain->has(credential_service, account));
    EXPECT_EQ(load_stray_credentials(dir()), std::vector { account });

    // With the path cleared and removal allowed again, the next launch's sweep removes the listed
    // item and empties the list.
    std::filesystem::remove_all(dir() / "registrations.json");
    m_keychain->fail_remove = false;
    next_launch();
    EXPECT_FALSE(m_keychain->has(credential_service, account));
    EXPECT_TRUE(load_stray_credentials(dir()).empty());
}

// The Secret Service's daemon stops just as the pass's CreateItem goes out, and goes on while
// the item is looked at again or only once the pass has given up on it. Either the pairing went
// through, or the next launch leaves no item that no registration names.
TEST_F(AutoPair, AKeyringThatAnswersLateLeavesNoItemBehind)
{
    // Says when the stopped daemon is let go: at the first look that gets no answer, or only once
    // the pass has finished.
    enum class Resume { AfterALookWithoutAnswer, AfterThePass };
    struct Case {
        char const* name;
        Resume resume;
        KeychainSettle settle;
        std::string state;
    };
    // A look takes the call limit while the daemon is stopped: the short look-again gives up
    // after the first.
    Case const cases[] = {
        { "the daemon goes on during the look-again", Resume::AfterALookWithoutAnswer, { .limit = 60s, .pause = 50ms },
            "paired" },
        { "the daemon goes on after the pass gave up", Resume::AfterThePass, { .limit = 1s, .pause = 50ms },
            "secret_storage" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        stop_all_connectors(*m_app.manager);
        // Wraps the real Secret Service store so the test can read each store's error code and run
        // code after each lookup.
        auto keychain = std::make_shared<ObservedSecretStore>(
            std::make_shared<SecretServiceStore>(SecretServiceLimits { .call_limit = 3s, .prompt_limit = 3s }));
        m_app.keychain = keychain;
        m_app.manager = make_manager(c.settle);
        std::filesystem::remove_all(dir());
        std::filesystem::remove(m_runtime.side_dir() / "runtime-transcript.jsonl");
        start_home();
        {
            test_keyring::StopAtCreateItem stop;
            if (c.resume == Resume::AfterALookWithoutAnswer) {
                // In the first row, the first look that times out lets the daemon go on, so a
                // later look can see the item.
                keychain->set_after_lookup([&](bool answered) {
                    if (!answered)
                        stop.resume();
                });
            }
            start_connectors_worker(m_app);
            // The hook captures stop by reference, so it is cleared before stop leaves scope.
            keychain->set_after_lookup(nullptr);
            ASSERT_TRUE(stop.stopped_once()) << "the daemon was stopped at the CreateItem";
            // Exactly one store was attempted, and it gave up at the 3s call limit.
            EXPECT_EQ(keychain->store_codes(), (std::vector<std::optional<ErrorCode>> { ErrorCode::TimedOut }));
        }
        ASSERT_TRUE(status());
        EXPECT_EQ(status()->state, c.state);
        auto const account = sent_account();
        if (c.state == "paired") {
            EXPECT_EQ(registered_accounts(), std::vector { account });
            EXPECT_TRUE(wait_until([&] { return status_of(home_id()) == "online"; })) << "its connector runs";
        } else {
            EXPECT_EQ(load_stray_credentials(dir()), std::vector { account });
        }

        // The daemon runs again; the next launch comes at once: its removal reaches the daemon
        // after the CreateItem, over the same connection.
        next_launch();
        // Every item under this home's prefix in the daemon belongs to a registration, so a late
        // CreateItem was either registered or swept away.
        EXPECT_EQ(test_keyring::item_accounts(std::string(credential_service), home_id() + ":"), registered_accounts())
            << "no item that no registration names";
        EXPECT_TRUE(load_stray_credentials(dir()).empty());
        // Removes the row's remaining items from the real keyring without prompting, so the next
        // row starts with none.
        for (auto const& left : registered_accounts())
            EXPECT_FALSE(m_secret_service->remove(credential_service, left, KeychainPrompt::Never).is_error());
    }
}

// The look-again's ten seconds count from the store's end, three seconds after the CreateItem went
// out. Its looks, a second apart, each wait their three seconds on the stopped daemon: from 3 s to
// 6 s, 7 s to 10 s and 11 s to 14 s after the CreateItem. A daemon that goes on twelve seconds
// after it is seen by the third, and the pairing goes through.
TEST_F(AutoPair, AKeyringThatAnswersLateInTheLookAgainPairs)
{
    stop_all_connectors(*m_app.manager);
    auto keychain = std::make_shared<ObservedSecretStore>(
        std::make_shared<SecretServiceStore>(SecretServiceLimits { .call_limit = 3s, .prompt_limit = 3s }));
    m_app.keychain = keychain;
    // A 10s look-again with 1s pauses against a 3s call limit gives the timeline counted above.
    m_app.manager = make_manager({ .limit = 10s, .pause = 1s });
    start_home();
    {
        test_keyring::StopAtCreateItem stop;
        stop.resume_after(12s);
        start_connectors_worker(m_app);
        ASSERT_TRUE(stop.stopped_once()) << "the daemon was stopped at the CreateItem";
        // The store itself still ends in TimedOut; the pairing succeeds through the look-again
        // alone.
        EXPECT_EQ(keychain->store_codes(), (std::vector<std::optional<ErrorCode>> { ErrorCode::TimedOut }));
    }
    ASSERT_TRUE(status());
    EXPECT_EQ(status()->state, "paired");
    // A pairing confirmed by a look leaves no block on the home.
    EXPECT_TRUE(stored().auto_pair_blocked.empty());
    auto const account = sent_account();
    EXPECT_EQ(registered_accounts(), std::vector { account });
    // The daemon holds one item for this home, the one its registration names, and nothing is left
    // for a later sweep.
    EXPECT_EQ(test_keyring::item_accounts(std::string(credential_service), home_id() + ":"), registered_accounts())
        << "one item, which its registration names";
    EXPECT_TRUE(load_stray_credentials(dir()).empty());
    EXPECT_TRUE(wait_until([&] { return status_of(home_id()) == "online"; })) << "its connector runs";
    // Removes the item without prompting, so no item from this test stays in the real keyring.
    for (auto const& left : registered_accounts())
        EXPECT_FALSE(m_secret_service->remove(credential_service, left, KeychainPrompt::Never).is_error());
}

}
