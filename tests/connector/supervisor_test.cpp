/*
 * These tests check how the connector supervisor reacts to what a started connector child reports.
 * A table test drives apply_share_report directly on a bare Connection. The fixture tests follow
 * one pattern: script the child's output with script_connect, start it, and poll with wait_until
 * until the supervisor's state settles. They then compare the connection's status, slots and
 * child, the registration on disk and in memory, and the keychain with the runtime transcript's
 * start, exit and stdin events. Cases in a loop reset the manager, the registration folder and the
 * transcript first, so each case counts only its own events.
 */
#include "connector/connector_fixture.h"
#include "connector/start_connector.h"
#include "connector/startup_pass.h"
#include "connector/supervisor.h"
#include "support/test_files.h"

using namespace connector;
using namespace std::chrono_literals;

namespace {

// The generation the scripted child reports; both slot tables and preview lines use it as the
// generation the connection already knows.
std::string const known_generation(32, '9');
// A 32-character string that differs from known_generation, used only for the "another generation"
// case, whose report must leave the slot unchanged.
std::string const H(32, '8');

// A report moves a slot only from certain states. For example, Controlling is taken from
// SharingWithControl but ignored from Idle, and Unavailable is taken from any state. A slot with
// no generation takes the report's generation only with an Idle report, and only while the status
// is "online".
TEST(ShareReports, MoveSlotsOnlyAsTheirStateAllows)
{
    using S = ShareState;
    // One row: the connection's status, the desktop slot before the report, the report, and the
    // desktop slot expected afterwards.
    struct Case {
        char const* name;
        std::string status;
        std::optional<std::string> generation;
        S current;
        PreviewReport report;
        std::optional<std::string> generation_after;
        S state_after;
    };
    Case const cases[] = {
        { "empty slot takes idle", "online", std::nullopt, S::Idle, { true, known_generation, S::Idle },
            known_generation, S::Idle },
        { "empty slot ignores sharing", "online", std::nullopt, S::Idle, { true, known_generation, S::Sharing },
            std::nullopt, S::Idle },
        { "controlling needs sharing with control", "online", known_generation, S::Idle,
            { true, known_generation, S::Controlling }, known_generation, S::Idle },
        { "controlling after sharing with control", "online", known_generation, S::SharingWithControl,
            { true, known_generation, S::Controlling }, known_generation, S::Controlling },
        { "sharing with control needs its start", "online", known_generation, S::Starting,
            { true, known_generation, S::SharingWithControl }, known_generation, S::Starting },
        { "sharing with control after its start", "online", known_generation, S::StartingWithControl,
            { true, known_generation, S::SharingWithControl }, known_generation, S::SharingWithControl },
        { "sharing while stopping is ignored", "online", known_generation, S::Stopping,
            { true, known_generation, S::Sharing }, known_generation, S::Stopping },
        { "sharing after a start", "online", known_generation, S::Starting, { true, known_generation, S::Sharing },
            known_generation, S::Sharing },
        { "idle while stopping", "online", known_generation, S::Stopping, { true, known_generation, S::Idle },
            known_generation, S::Idle },
        { "unavailable from anything", "online", known_generation, S::Controlling,
            { true, known_generation, S::Unavailable }, known_generation, S::Unavailable },
        { "another generation", "online", known_generation, S::Idle, { true, H, S::Idle }, known_generation, S::Idle },
        { "not online", "connecting", std::nullopt, S::Idle, { true, known_generation, S::Idle }, std::nullopt,
            S::Idle },
        { "browser slot", "online", std::nullopt, S::Idle, { false, known_generation, S::Idle }, std::nullopt,
            S::Idle },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Connection for each row, so no slot carries over from the previous case.
        Connection connection;
        connection.status = c.status;
        // Only the desktop slot is seeded; the browser slot keeps its default, which the
        // browser-row check below relies on.
        connection.desktop = { c.generation, c.current };
        apply_share_report(connection, c.report);
        EXPECT_EQ(connection.desktop.generation, c.generation_after);
        EXPECT_EQ(connection.desktop.state, c.state_after);
        // For a browser report (desktop false) on an online connection, the desktop slot stays as
        // it was but the browser slot takes the reported generation. In the "browser slot" row, an
        // Idle report for known_generation fills the empty browser slot.
        if (!c.report.desktop && c.status == "online") {
            EXPECT_EQ(connection.browser.generation, known_generation);
        }
    }
}

class Supervision : public ConnectorFixture {
protected:
    // Installs the single registration, loads it, finds the runtime and starts the child. An
    // ASSERT here leaves only this helper, so the calling test goes on and fails on its own later
    // checks.
    void start(Registration const& r)
    {
        install({ r });
        ASSERT_FALSE(load_registrations(*m_app.manager, dir()).is_error());
        auto runtime = locate_connector_runtime(m_app.resources_dir(), m_app.config_dir());
        ASSERT_FALSE(runtime.is_error());
        auto started = start_connector(m_app, r, runtime.value(), dir());
        ASSERT_FALSE(started.is_error()) << started.error().user_text;
    }

    // False both when the home has no connection, because the lambda is handed null, and when its
    // connection holds no child.
    bool has_child(std::string const& home)
    {
        return with_connection(home, [](Connection* c) { return c && c->child; });
    }
};

TEST_F(Supervision, PreviewLinesMoveTheSlotsOfAnOnlineConnection)
{
    auto r = registration('a');
    // Builds one preview line as the child would print it, for the given slot type and state,
    // under the known generation.
    auto preview = [&](std::string const& type, std::string const& state) {
        return Json {
            { "connector_id", r.connector_id }, { "generation", known_generation },
            { "home_instance_id", r.home_instance_id }, { "state", state }, { "type", type }
        }.dump();
    };
    script_connect({ { "desktop_generation", known_generation }, { "browser_generation", known_generation },
        { "lines", { preview("desktop_preview", "controlling"), preview("browser_preview", "unavailable") } } });
    start(r);
    // The browser line is the one awaited; once it has been applied, the desktop line's effect is
    // checked against the table rule that Idle ignores Controlling.
    ASSERT_TRUE(wait_until([&] {
        return with_connection(
            r.home_instance_id, [](Connection* c) { return c->browser.state == ShareState::Unavailable; });
    }));
    with_connection(r.home_instance_id, [&](Connection* c) {
        EXPECT_EQ(c->status, "online");
        EXPECT_EQ(c->desktop.generation, known_generation);
        EXPECT_EQ(c->desktop.state, ShareState::Idle) << "controlling is ignored while idle";
        EXPECT_TRUE(c->child);
        return 0;
    });
}

// The child is stopped after its own "error" or "replaced" state, after a state line naming
// another connector (the status becomes "error"), and after a line that is not JSON (the status
// becomes "disconnected"). A plain "disconnected" state leaves the child running.
TEST_F(Supervision, EndStatesStopTheChild)
{
    auto r = registration('a');
    auto state_line = [&](std::string const& connector, std::string const& state) {
        return Json {
            { "connector_id", connector }, { "home_instance_id", r.home_instance_id }, { "state", state },
            { "type", "state" }
        }.dump();
    };
    struct Case {
        char const* name;
        Json section;
        std::string status;
        bool child_stopped;
    };
    Case const cases[] = {
        { "the child's error", { { "states", { "connecting", "error" } } }, "error", true },
        { "replaced", { { "states", { "connecting", "online", "replaced" } } }, "replaced", true },
        { "a state line for another connector", { { "lines", { state_line(std::string(32, '0'), "online") } } },
            "error", true },
        { "a line that is not JSON ends the lines", { { "lines", { "online" } } }, "disconnected", true },
        { "a reported disconnection is no end",
            { { "states", { "connecting", "online", "disconnected" } }, { "previews", false } }, "disconnected",
            false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new manager, an emptied folder and an emptied transcript, so that exactly one exit
        // event belongs to this case.
        m_app.manager = make_manager();
        std::filesystem::remove_all(dir());
        std::filesystem::remove(m_runtime.side_dir() / "runtime-transcript.jsonl");
        script_connect(c.section);
        start(r);
        if (c.child_stopped) {
            ASSERT_TRUE(wait_until([&] { return !has_child(r.home_instance_id); }));
            EXPECT_EQ(status_of(r.home_instance_id), c.status);
            auto exits = m_runtime.events("exit", "computer-connector");
            ASSERT_EQ(exits.size(), 1u);
            // Code 0 means the child left because its stdin closed, not because of a scripted exit
            // code.
            EXPECT_EQ(exits[0]["code"], 0) << "ended by the end of its input";
        } else {
            ASSERT_TRUE(wait_until([&] { return status_of(r.home_instance_id) == c.status; }));
            std::this_thread::sleep_for(300ms); // three wake-ups of the supervisor
            EXPECT_TRUE(has_child(r.home_instance_id));
            EXPECT_EQ(status_of(r.home_instance_id), c.status);
        }
        // Stops any child still running, such as the one from the last case, before the next case
        // reuses the fixture.
        stop_all_connectors(*m_app.manager);
    }
}

// A "revoked" state disables the registration on disk and in memory alike and deletes the
// credential. When deletion fails, the credential stays and no confirmation is written.
TEST_F(Supervision, RevocationDisablesDeletesAndConfirms)
{
    auto r = registration('a');
    struct Case {
        char const* name;
        bool keychain_fails;
    };
    for (auto const& c : { Case { "credential deleted", false }, Case { "credential kept", true } }) {
        SCOPED_TRACE(c.name);
        m_app.manager = make_manager();
        std::filesystem::remove_all(dir());
        std::filesystem::remove(m_runtime.side_dir() / "runtime-transcript.jsonl");
        m_keychain->fail_remove = c.keychain_fails;
        // revoked_exit_code is the code the scripted child exits with once it reads the
        // confirmation; without a confirmation it exits 0 at the end of its input.
        script_connect({ { "states", { "connecting", "online", "revoked" } }, { "revoked_exit_code", 3 } });
        start(r);
        ASSERT_TRUE(
            wait_until([&] { return status_of(r.home_instance_id) == "revoked" && !has_child(r.home_instance_id); }));

        auto on_disk = parse_configuration(read_file(dir() / "registrations.json")).value();
        EXPECT_FALSE(on_disk.registrations.at(0).enabled);
        // The in-memory configuration must equal the file that was saved, not merely agree on the
        // enabled flag.
        auto in_memory = m_app.manager->state().with([](ConnectorState& s) { return *s.configuration; }).value();
        EXPECT_EQ(in_memory, on_disk);
        auto account = credential_account(credential_key(r)).value();
        EXPECT_EQ(m_keychain->has(credential_service, account), c.keychain_fails);

        auto exits = m_runtime.events("exit", "computer-connector");
        ASSERT_EQ(exits.size(), 1u);
        auto lines = m_runtime.events_now("stdin", "computer-connector");
        // The last line written to the child's stdin decides whether the confirmation was sent.
        bool const confirmed = lines.back()["line"] == R"({"type":"revocation_persisted"})";
        EXPECT_EQ(confirmed, !c.keychain_fails);
        EXPECT_EQ(exits[0]["code"], c.keychain_fails ? 0 : 3) << "the confirmation ends the child by itself";
        // Reset so that later tests in this fixture find a keychain that removes normally.
        m_keychain->fail_remove = false;
    }
}

TEST_F(Supervision, ARevocationThatCannotBeSavedIsAnError)
{
    auto r = registration('a');
    // delay_ms leaves time for the folder to be swapped out before the revoked state arrives.
    script_connect({ { "states", { "connecting", "online", "revoked" } }, { "delay_ms", 300 } });
    start(r);
    // Saving fails once the folder is a file.
    std::filesystem::rename(dir(), m_scratch / "moved");
    write_file(dir(), "");
    // With saving impossible, the revocation ends in "error": the flag in memory keeps the file's
    // value and the credential is not deleted.
    ASSERT_TRUE(wait_until([&] { return !has_child(r.home_instance_id); }));
    EXPECT_EQ(status_of(r.home_instance_id), "error");
    auto enabled = m_app.manager->state()
                       .with([](ConnectorState& s) { return s.configuration->registrations.at(0).enabled; })
                       .value();
    EXPECT_TRUE(enabled) << "memory keeps what the file holds";
    EXPECT_TRUE(m_keychain->has(credential_service, credential_account(credential_key(r)).value()));
}

// stop_all_connectors stops every child in ascending home order, regardless of the install order
// b, a, c. It resets each entry's sequence, keeps a "replaced" status, and makes both later start
// paths do nothing.
TEST_F(Supervision, ExitStopsEveryChildInOrderAndRefusesNewStarts)
{
    auto a = registration('a'), b = registration('b'), c = registration('7');
    script_connect({ { "previews", false } });
    install({ b, a, c });
    start_connectors_worker(m_app);
    for (auto const& r : { a, b, c })
        ASSERT_TRUE(wait_until([&] { return status_of(r.home_instance_id) == "online"; }));
    // One of them is replaced before the exit, and keeps saying so.
    auto pids = m_app.manager->state()
                    .with([](ConnectorState& s) {
                        std::vector<pid_t> pids;
                        for (auto& [home, connection] : s.connections)
                            pids.push_back(connection.child->pid());
                        // Done under the state lock so the supervisor sees "replaced" before the
                        // exit begins.
                        s.connections.at(std::string(32, 'b')).status = "replaced";
                        return pids;
                    })
                    .value();

    stop_all_connectors(*m_app.manager);
    m_app.manager->state()
        .with([](ConnectorState& s) {
            for (auto& [home, connection] : s.connections) {
                SCOPED_TRACE(home);
                // A "replaced" status survives the exit; every other entry becomes "disconnected".
                EXPECT_EQ(connection.status, home == std::string(32, 'b') ? "replaced" : "disconnected");
                EXPECT_EQ(connection.sequence, 0u);
                EXPECT_FALSE(connection.child);
            }
        })
        .release_value();
    std::vector<int> stopped;
    for (auto const& exit : m_runtime.events("exit", "computer-connector", [](auto const& f) { return f.size() >= 3; }))
        stopped.push_back(exit["pid"].get<int>());
    // The pids were read in the map's own order of homes, so equality shows the exits happened in
    // that order.
    EXPECT_EQ(stopped, std::vector<int>(pids.begin(), pids.end())) << "stopped in ascending order of the home";

    std::this_thread::sleep_for(300ms); // the supervisors wake up and leave the entries alone
    EXPECT_EQ(status_of(a.home_instance_id), "disconnected");
    // Both the start-up pass and a direct start_connector must refuse after the exit;
    // start_connector still returns no error.
    start_connectors_worker(m_app);
    EXPECT_FALSE(has_child(a.home_instance_id)) << "no start-up pass after the exit";
    auto runtime = locate_connector_runtime(m_app.resources_dir(), m_app.config_dir()).value();
    EXPECT_FALSE(start_connector(m_app, a, runtime, dir()).is_error());
    EXPECT_FALSE(has_child(a.home_instance_id));
    // Three start events means only the first start-up pass started children.
    EXPECT_EQ(m_runtime.events_now("start", "computer-connector").size(), 3u);
}

}
