/*
 * Tests the startup pass, which starts a connector child for each enabled registration, and
 * start_connector, which starts a single one. Registrations are installed through the fixture, and
 * results are read from manager state (status, sequence, child) and from events the runtime
 * records. TearDown stops every connector so that no child outlives a test. Cases cover skipping
 * disabled entries, a second pass not doubling running children, and a failed runtime lookup that
 * a later pass repairs. They also cover the production identifier doing nothing, the pass running
 * as a worker, what the connect line carries, and which earlier states allow a restart.
 */
#include "connector/connector_fixture.h"
#include "connector/start_connector.h"
#include "connector/startup_pass.h"
#include "connector/supervisor.h"
#include "connector/texts.h"
#include "support/test_files.h"

using namespace connector;
using namespace std::chrono_literals;

namespace {

class StartupPass : public ConnectorFixture {
protected:
    void TearDown() override { stop_all_connectors(*m_app.manager); }

    // Gives 0 when the home has no connection entry; sequences count starts within one manager, so
    // the first child started gets 1.
    std::uint64_t sequence_of(std::string const& home)
    {
        return with_connection(home, [](Connection* c) { return c ? c->sequence : 0; });
    }
    // False both when the entry is missing and when it exists without a child.
    bool has_child(std::string const& home)
    {
        return with_connection(home, [](Connection* c) { return c && c->child; });
    }
    // Parses every stdin line recorded for the connector and keeps only those whose operation is
    // "connect"; a line without an operation reads as "" and is skipped.
    std::vector<Json> connect_lines()
    {
        std::vector<Json> lines;
        for (auto const& event : m_runtime.events_now("stdin", "computer-connector")) {
            auto line = Json::parse(event["line"].get<std::string>());
            if (line.value("operation", "") == "connect")
                lines.push_back(line);
        }
        return lines;
    }
};

TEST_F(StartupPass, StartsEveryEnabledRegistrationOnce)
{
    // The disabled registration sits between a and b in install order, so the sequences show it is
    // skipped: a gets 1 and b gets 2.
    auto a = registration('a'), b = registration('b'), off = registration('0', false);
    install({ a, off, b });
    start_connectors_worker(m_app);
    for (auto const& r : { a, b })
        ASSERT_TRUE(wait_until([&] { return status_of(r.home_instance_id) == "online"; }))
            << "each child has its supervisor";
    EXPECT_EQ(sequence_of(a.home_instance_id), 1u);
    EXPECT_EQ(sequence_of(b.home_instance_id), 2u);
    // A disabled registration gets no connection entry at all.
    EXPECT_EQ(status_of(off.home_instance_id), "(none)");
    auto [views, auto_pairing] = snapshot_computers(*m_app.manager).value();
    ASSERT_EQ(views.size(), 3u);
    // The snapshot still lists all three in install order; the disabled one at index 1 is shown as
    // "revoked".
    EXPECT_EQ(views[1].state, "revoked");
    EXPECT_FALSE(auto_pairing);

    // A second pass over running connectors adds no start event and changes no sequence.
    start_connectors_worker(m_app);
    EXPECT_EQ(m_runtime.events_now("start", "computer-connector").size(), 2u) << "running connectors are not doubled";
    EXPECT_EQ(sequence_of(a.home_instance_id), 1u);
}

TEST_F(StartupPass, AMissingRuntimeMarksErrorsThatALaterPassRepairs)
{
    auto a = registration('a');
    install({ a });
    auto resources = m_runtime.resources();
    // Points resources at a folder with no runtime, so the pass can find nothing to start.
    m_app.resources_dir = [resources] { return Result<std::filesystem::path>(resources / "elsewhere"); };
    start_connectors_worker(m_app);
    // The failed pass leaves an entry in "error" with sequence 0 and no child: a failed start uses
    // up no sequence number.
    with_connection(a.home_instance_id, [](Connection* c) {
        EXPECT_TRUE(c);
        EXPECT_EQ(c->status, "error");
        EXPECT_EQ(c->sequence, 0u);
        EXPECT_FALSE(c->child);
        return 0;
    });

    // Once resources point back at the runtime, the next pass starts the entry and gives it
    // sequence 1.
    m_app.resources_dir = [resources] { return Result<std::filesystem::path>(resources); };
    start_connectors_worker(m_app);
    EXPECT_TRUE(wait_until([&] { return status_of(a.home_instance_id) == "online"; }));
    EXPECT_EQ(sequence_of(a.home_instance_id), 1u);
}

TEST_F(StartupPass, DoesNothingUnderTheProductionIdentifier)
{
    // Under the production identifier the pass neither creates the config folder nor loads a
    // configuration.
    m_app.identifier = "com.lumaq.parvel";
    start_connectors_worker(m_app);
    EXPECT_FALSE(std::filesystem::exists(m_scratch / "config"));
    EXPECT_FALSE(m_app.manager->state().with([](ConnectorState& s) { return s.configuration.has_value(); }).value());
}

TEST_F(StartupPass, RunsAsAWorkerThatTheExitCanWaitFor)
{
    auto a = registration('a');
    install({ a });
    platform::Workers workers;
    // The pass runs on the given Workers; wait_for_all must finish within 30 seconds and leave
    // nothing running under the pass's name.
    spawn_connector_startup_pass(workers, m_app);
    EXPECT_TRUE(wait_until([&] { return status_of(a.home_instance_id) == "online"; }));
    EXPECT_TRUE(workers.wait_for_all(30s));
    EXPECT_EQ(workers.running(startup_pass_worker_name), 0);
}

TEST_F(StartupPass, StartingOneRegistration)
{
    auto runtime = locate_connector_runtime(m_app.resources_dir(), m_app.config_dir()).value();
    auto helper = m_scratch / "app" / "bin" / "parvel-desktop-capture";
    auto plain = registration('a');
    plain.origin = "http://127.0.0.1:4312";
    std::optional<std::string> local;
    // Returns the captured local by reference, so a case's arrange step can set the local home
    // origin before its start.
    m_app.local_home_origin = [&local] { return local; };

    struct Case {
        char const* name;
        std::function<void()> arrange;
        Registration registration;
        std::string_view text; // the start's error, if any
        bool started;
        std::optional<Json> connect; // members the connect line must hold (null: must lack)
    };
    // Cases run in order and share state: local stays set after the third case, and the helper
    // written in the fourth is turned into a symbolic link in the fifth, which then sends no
    // desktop_capture.
    Case const cases[] = {
        { "disabled", [] {}, registration('a', false), {}, false, std::nullopt },
        { "plain http without the local home", [] {}, plain, texts::plain_http_refused, false, std::nullopt },
        { "plain http to the local home", [&] { local = "http://127.0.0.1:4312"; }, plain, {}, true,
            Json { { "allow_loopback_http", true }, { "desktop_capture", nullptr } } },
        { "packaged with the capture helper", [&] { write_file(helper, ""); }, registration('a'), {}, true,
            Json { { "allow_loopback_http", false }, { "desktop_capture", helper.string() } } },
        { "a linked capture helper",
            [&] {
                std::filesystem::rename(helper, helper.string() + ".real");
                std::filesystem::create_symlink(helper.string() + ".real", helper);
            },
            registration('a'), {}, true, Json { { "desktop_capture", nullptr } } },
        { "no credential",
            [&] {
                (void)m_keychain->remove(credential_service,
                    credential_account(credential_key(registration('a'))).value(), KeychainPrompt::Never);
            },
            registration('a'), texts::keychain_unreadable, false, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new manager and a removed transcript for each case, so connect_lines sees only the
        // line from this case's child.
        m_app.manager = make_manager();
        std::filesystem::remove(m_runtime.side_dir() / "runtime-transcript.jsonl");
        install({ c.registration });
        c.arrange();
        auto started = start_connector(m_app, c.registration, runtime, dir());
        // An error is expected exactly when the case names a text, and then the text must match.
        ASSERT_EQ(started.is_error(), !c.text.empty());
        if (started.is_error()) {
            EXPECT_EQ(started.error().user_text, c.text);
        }
        EXPECT_EQ(has_child(c.registration.home_instance_id), c.started);
        if (c.connect) {
            auto lines = connect_lines();
            // The child writes its connect line after the start returns, so the test polls until a
            // line appears.
            ASSERT_TRUE(wait_until([&] {
                lines = connect_lines();
                return !lines.empty();
            }));
            // A null value in the case means the member must be absent; any other value must match
            // exactly.
            for (auto const& [member, value] : c.connect->items()) {
                if (value.is_null()) {
                    EXPECT_FALSE(lines.at(0).contains(member)) << member;
                } else {
                    EXPECT_EQ(lines.at(0)[member], value) << member;
                }
            }
            // The stand-in's transcript keeps only the length of the credential it was handed.
            EXPECT_EQ(lines.at(0)["token"], "<" + std::to_string(token.size()) + " bytes>");
        }
        stop_all_connectors(*m_app.manager);
    }

    // The development runtime never gets the capture helper.
    m_app.manager = make_manager();
    std::filesystem::remove(m_runtime.side_dir() / "runtime-transcript.jsonl");
    // The helper is recreated as a plain file, replacing the link from the earlier case, so its
    // absence from the connect line comes from the Development kind alone.
    std::filesystem::remove(helper);
    write_file(helper, "");
    install({ registration('a') });
    ConnectorRuntime development { ConnectorRuntime::Kind::Development, m_runtime.program(), m_runtime.side_dir() };
    ASSERT_FALSE(start_connector(m_app, registration('a'), development, dir()).is_error());
    auto lines = connect_lines();
    ASSERT_TRUE(wait_until([&] {
        lines = connect_lines();
        return !lines.empty();
    }));
    EXPECT_FALSE(lines.at(0).contains("desktop_capture"));
}

TEST_F(StartupPass, OnlyEntriesWithoutAChildThatWereNotReplacedAreStartedAgain)
{
    auto a = registration('a');
    install({ a });
    auto runtime = locate_connector_runtime(m_app.resources_dir(), m_app.config_dir()).value();
    // The scripted child reports connecting, then online, then replaced, and then exits.
    script_connect({ { "states", { "connecting", "online", "replaced" } } });
    ASSERT_FALSE(start_connector(m_app, a, runtime, dir()).is_error());
    ASSERT_TRUE(
        wait_until([&] { return status_of(a.home_instance_id) == "replaced" && !has_child(a.home_instance_id); }));
    // Starting again after "replaced" returns no error but starts no child.
    ASSERT_FALSE(start_connector(m_app, a, runtime, dir()).is_error());
    EXPECT_FALSE(has_child(a.home_instance_id)) << "a replaced connection is not revived";

    script_connect({ { "states", { "connecting", "online", "error" } } });
    // Sets the only entry's status to "error" by hand; an entry in error without a child is
    // started again, taking sequence 2.
    m_app.manager->state()
        .with([](ConnectorState& s) { s.connections.begin()->second.status = "error"; })
        .release_value();
    ASSERT_FALSE(start_connector(m_app, a, runtime, dir()).is_error());
    EXPECT_EQ(sequence_of(a.home_instance_id), 2u);
    ASSERT_TRUE(wait_until([&] { return status_of(a.home_instance_id) == "error" && !has_child(a.home_instance_id); }));

    // With an empty script the child stays running, and a further start sees the child and leaves
    // sequence 3 as it is.
    script_connect({});
    ASSERT_FALSE(start_connector(m_app, a, runtime, dir()).is_error());
    EXPECT_EQ(sequence_of(a.home_instance_id), 3u);
    ASSERT_TRUE(has_child(a.home_instance_id));
    ASSERT_FALSE(start_connector(m_app, a, runtime, dir()).is_error());
    EXPECT_EQ(sequence_of(a.home_instance_id), 3u) << "a running child is left alone";
}

}
