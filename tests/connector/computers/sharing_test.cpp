/*
 * Drives the real share commands against connectors started from a scripted connect section, then
 * checks three things: the confirmation dialogs shown, the per-slot ShareState kept in the
 * manager's connection entries, and the JSON command lines the children read on stdin. The Sharing
 * fixture announces fixed desktop and browser generations for two registrations and waits until
 * every slot is online with a generation, so each test starts from slots that can share. Other
 * tests cover the order in which browser arguments are rejected, changes made while a dialog is
 * open, and a child that never announces its slots.
 */
#include "commands/texts.h"
#include "connector/computers_fixture.h"
#include "connector/sharing.h"
#include "connector/startup_pass.h"
#include "connector/texts.h"

using namespace connector;

namespace {

// Every desktop start or stop line the child receives is expected to carry exactly this
// 32-character value.
std::string const DG(32, '4'); // desktop generation of the stand-in's child
std::string const BG(32, '6'); // browser generation

class Sharing : public ComputersFixture {
protected:
    // Two registrations online, their slots announced with fixed generations.
    void connect_two(Json extra = Json::object())
    {
        // The fixed generations come first and the test's extra keys are merged over them, so
        // flags such as share_replies or previews reach the same connect section.
        Json section = { { "desktop_generation", DG }, { "browser_generation", BG } };
        section.update(extra);
        script_connect(section);
        install_registrations({ a, b });
        start_connectors_worker(m_app);
        // The worker starts asynchronously, so each registration is polled until both of its slots
        // report a state; calling change_share earlier would meet slots without a generation.
        for (auto const& r : { a, b })
            ASSERT_TRUE(
                wait_until([&] { return slot_state(r, true).has_value() && slot_state(r, false).has_value(); }));
    }

    // Returns nullopt when the entry is missing, not online, or the slot has no generation yet.
    // Nullopt therefore means the slot cannot share, which is distinct from Idle. The read happens
    // under the state lock.
    std::optional<ShareState> slot_state(Registration const& r, bool desktop)
    {
        return with_connection(r.home_instance_id, [desktop](Connection* c) -> std::optional<ShareState> {
            if (!c || c->status != "online")
                return std::nullopt;
            auto const& slot = desktop ? c->desktop : c->browser;
            return slot.generation ? std::optional(slot.state) : std::nullopt;
        });
    }

    // Runs the real command with the scripted dialogs and the window label "computers". The
    // outcome is flattened to "ok" or the error's user text, so tests compare directly against
    // texts constants.
    std::string change(ShareRequest const& request)
    {
        auto changed = change_share(m_app, m_dialogs.ui(), request, "computers");
        return changed.is_error() ? changed.error().user_text : std::string("ok");
    }

    Registration const a = registration('a');
    Registration const b = registration('b');
};

TEST_F(Sharing, DesktopStartAndStopFollowTheGeneration)
{
    // With share_replies off the child never answers. The slot therefore stays at Starting, and
    // the stop below meets a start that is still in flight.
    connect_two({ { "share_replies", false } });
    ASSERT_EQ(change(desktop_share_request(a.home_instance_id, true, false)), "ok");
    // A single confirmation for the start: its message is the home origin, then the registration
    // name, a blank line and the read-only note.
    ASSERT_EQ(m_dialogs.seen.size(), 1u);
    EXPECT_EQ(m_dialogs.seen[0].title, "只读分享显示器");
    EXPECT_EQ(m_dialogs.seen[0].confirm_label, "选择显示器");
    EXPECT_EQ(m_dialogs.seen[0].message,
        "家：https://home.example\n电脑：书房\n\n" + std::string(texts::desktop_read_only_note));
    EXPECT_EQ(slot_state(a, true), ShareState::Starting);
    ASSERT_TRUE(wait_until([&] { return !command_lines().empty(); }));
    EXPECT_EQ(command_lines().at(0), (Json { { "generation", DG }, { "type", "desktop_preview_start" } }));
    // A second start on a slot that is still Starting is refused with share_busy without opening a
    // dialog, as the dialog count after the stop confirms.
    EXPECT_EQ(change(desktop_share_request(a.home_instance_id, true, false)), texts::share_busy);

    // Stopping a start sends the stop and shows stopping; sharing reported late keeps it.
    EXPECT_EQ(change(desktop_share_request(a.home_instance_id, false, true)), "ok")
        << "control is dropped when stopping";
    // Stopping an unanswered start moves the slot straight to Stopping and sends a stop line with
    // the same generation.
    EXPECT_EQ(slot_state(a, true), ShareState::Stopping);
    EXPECT_EQ(m_dialogs.seen.size(), 1u) << "no dialog for a stop";
    // A stop on a slot already Stopping answers ok but sends nothing more, which is why the
    // command count settles at two.
    EXPECT_EQ(change(desktop_share_request(a.home_instance_id, false, false)), "ok") << "a second stop does nothing";
    ASSERT_TRUE(wait_until([&] { return command_lines().size() == 2; }));
    EXPECT_EQ(command_lines().at(1), (Json { { "generation", DG }, { "type", "desktop_preview_stop" } }));
    // Registration b was never started, so its desktop slot is Idle and a stop there sends no
    // line.
    EXPECT_EQ(change(desktop_share_request(b.home_instance_id, false, false)), "ok")
        << "stopping an idle slot does nothing";
    EXPECT_EQ(command_lines().size(), 2u);
}

TEST_F(Sharing, OneDesktopTakeoverAtATime)
{
    connect_two();
    // The third argument asks for control; with replies on, the child's answer moves the slot to
    // SharingWithControl rather than Sharing.
    ASSERT_EQ(change(desktop_share_request(a.home_instance_id, true, true)), "ok");
    EXPECT_EQ(m_dialogs.seen.at(0).title, "允许一次桌面接管");
    EXPECT_EQ(m_dialogs.seen.at(0).confirm_label, "允许并选择显示器");
    ASSERT_TRUE(wait_until([&] { return slot_state(a, true) == ShareState::SharingWithControl; }))
        << "the child's answer was applied";
    EXPECT_EQ(command_lines().at(0),
        (Json { { "allow_control", true }, { "generation", DG }, { "type", "desktop_preview_start" } }));

    // Only one desktop share with control may exist across all registrations. b's takeover is
    // refused while a holds control, yet b's read-only share still passes.
    EXPECT_EQ(change(desktop_share_request(b.home_instance_id, true, true)), texts::takeover_active);
    EXPECT_EQ(change(desktop_share_request(b.home_instance_id, true, false)), "ok")
        << "read-only shares are not takeovers";
    ASSERT_TRUE(wait_until([&] { return slot_state(b, true) == ShareState::Sharing; }));

    ASSERT_EQ(change(desktop_share_request(a.home_instance_id, false, false)), "ok");
    // Waiting for Idle, not just the ok answer, matters because a stop first passes through
    // Stopping, and the takeover check would still see a busy slot.
    ASSERT_TRUE(wait_until([&] { return slot_state(a, true) == ShareState::Idle; }));
    EXPECT_EQ(change(desktop_share_request(b.home_instance_id, false, false)), "ok");
    ASSERT_TRUE(wait_until([&] { return slot_state(b, true) == ShareState::Idle; }));
    EXPECT_EQ(change(desktop_share_request(b.home_instance_id, true, true)), "ok") << "free again";
}

TEST_F(Sharing, BrowserSharesCarryTheirTaskAndFlags)
{
    connect_two();
    std::string const task(32, 'e');
    // Arguments are home id, share, task code, allow control, allow login; value() unwraps the
    // validated Result.
    auto request = browser_share_request(a.home_instance_id, true, task, true, true).value();
    ASSERT_EQ(change(request), "ok");
    EXPECT_EQ(m_dialogs.seen.at(0).title, "分享专用浏览器画面");
    EXPECT_EQ(m_dialogs.seen.at(0).confirm_label, "打开并分享");
    EXPECT_TRUE(m_dialogs.seen.at(0).message.ends_with(std::string(texts::browser_login_note)));
    // The child may already have answered: either way, a browser share never takes control.
    auto const started = slot_state(a, false);
    EXPECT_TRUE(started == ShareState::Starting || started == ShareState::Sharing)
        << "never starting_with_control for a browser";
    ASSERT_TRUE(wait_until([&] { return !command_lines().empty(); }));
    // The browser start line uses BG, not DG, and carries the task code and both flags.
    EXPECT_EQ(command_lines().at(0),
        (Json { { "allow_control", true }, { "allow_login", true }, { "generation", BG }, { "task_code", task },
            { "type", "browser_preview_start" } }));

    struct Note {
        std::optional<std::string> task;
        bool control;
        std::string_view note;
    };
    // The task and the control flag decide which note ends the message: a task with control gives
    // the control note, a task alone the task note, and no task the plain note. Login stays off
    // because it needs control.
    for (auto const& [task_code, control, note] :
        { Note { task, true, texts::browser_control_note }, Note { task, false, texts::browser_task_note },
            Note { std::nullopt, false, texts::browser_plain_note } }) {
        m_dialogs.seen.clear();
        // Every case refuses its dialog, so each returns share_declined and b's browser slot stays
        // Idle for the next case.
        m_dialogs.answers = { false };
        EXPECT_EQ(change(browser_share_request(b.home_instance_id, true, task_code, control, false).value()),
            texts::share_declined);
        EXPECT_TRUE(m_dialogs.seen.at(0).message.ends_with(std::string(note)));
    }
    EXPECT_EQ(slot_state(b, false), ShareState::Idle);
}

TEST(ShareRequests, BrowserArgumentsAreCheckedInOrder)
{
    std::string const task(32, 'a');
    struct Case {
        char const* name;
        bool share;
        std::optional<std::string> task;
        bool control, login;
        std::string_view text; // empty: accepted
    };
    // The first row's task is also malformed, yet login_needs_control is reported, so the login
    // check runs before the task check. A task on a stop counts as an invalid code, and only 32
    // lower-case characters pass, as the 32 'A' and 31 'a' rows show.
    Case const cases[] = {
        { "login without control", true, "BAD", false, true, texts::login_needs_control },
        { "control without task", true, std::nullopt, true, false, texts::control_needs_task },
        { "task on a stop", false, task, false, false, texts::task_code_invalid },
        { "upper-case task", true, std::string(32, 'A'), false, false, texts::task_code_invalid },
        { "short task", true, std::string(31, 'a'), false, false, texts::task_code_invalid },
        { "lower-case task", true, task, true, true, {} },
        { "plain stop", false, std::nullopt, false, false, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = browser_share_request("r", c.share, c.task, c.control, c.login);
        EXPECT_EQ(request.is_error() ? request.error().user_text : std::string(), c.text);
    }
    // A desktop stop drops allow_control whatever the caller asked; a start keeps it.
    EXPECT_FALSE(desktop_share_request("r", false, true).allow_control);
    EXPECT_TRUE(desktop_share_request("r", true, true).allow_control);
}

TEST_F(Sharing, WhatTheDialogCannotSee)
{
    connect_two({ { "share_replies", false } });
    // The child is replaced while the dialog is open.
    m_dialogs.while_asking = [&] {
        m_app.manager->state()
            .with([&](ConnectorState& s) { s.connections.at(a.home_instance_id).sequence += 100; })
            .release_value();
    };
    EXPECT_EQ(change(desktop_share_request(a.home_instance_id, true, false)), texts::connection_changed);
    // The page navigates away meanwhile.
    m_dialogs.while_asking = [&] { m_dialogs.window_url = "app://localhost/computers.html#elsewhere"; };
    EXPECT_EQ(change(desktop_share_request(b.home_instance_id, true, false)), commands::texts::not_computers_window);
    m_dialogs.window_url = "app://localhost/computers.html";
    EXPECT_TRUE(command_lines().empty()) << "nothing was sent";
    EXPECT_EQ(slot_state(b, true), ShareState::Idle);

    // A home id that has no registration is refused with registration_gone.
    EXPECT_EQ(change(desktop_share_request(std::string(32, 'f'), true, false)), texts::registration_gone);
    m_app.manager->state()
        .with([&](ConnectorState& s) { s.connections.at(a.home_instance_id).status = "disconnected"; })
        .release_value();
    // A disconnected entry refuses a start with share_unsupported, but a stop still answers ok, so
    // stopping does not fail on a slot that cannot share.
    EXPECT_EQ(change(desktop_share_request(a.home_instance_id, true, false)), texts::share_unsupported);
    EXPECT_EQ(change(desktop_share_request(a.home_instance_id, false, false)), "ok");
}

TEST_F(Sharing, AChildThatNeverAnnouncesCannotShare)
{
    // With previews off the child comes online without slot generations. The share is then refused
    // before any dialog opens.
    script_connect({ { "previews", false } });
    install_registrations({ a });
    start_connectors_worker(m_app);
    ASSERT_TRUE(wait_until([&] { return status_of(a.home_instance_id) == "online"; }));
    EXPECT_EQ(change(browser_share_request(a.home_instance_id, true, std::nullopt, false, false).value()),
        texts::share_unsupported);
    EXPECT_TRUE(m_dialogs.seen.empty());
}

}
