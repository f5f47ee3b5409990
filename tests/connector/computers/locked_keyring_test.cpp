// The login keyring locked, as after a screen lock or an automatic login. What the person starts
// (removing a computer, pairing, a start-up pass that must start connectors) may have the keyring
// ask them to unlock it, holding none of the connector's locks meanwhile; what runs on its own (a
// revocation) never asks. The test's prompter stands in for the person, who declines.
#include "connector/computers_fixture.h"
#include "connector/computers_list.h"
#include "connector/pairing.h"
#include "connector/removal.h"
#include "connector/startup_pass.h"
#include "connector/test_keyring.h"
#include "connector/texts.h"

#include <future>

using namespace connector;
using namespace std::chrono_literals;
using test_keyring::TestPrompter;

namespace {

class LockedKeyring : public ComputersFixture {
protected:
    void SetUp() override
    {
        ComputersFixture::SetUp();
        // Limits far beyond the bounds below, which then tell a wait for one of them from a busy
        // machine's slow answer.
        m_app.keychain
            = std::make_shared<SecretServiceStore>(SecretServiceLimits { .call_limit = 60s, .prompt_limit = 120s });
    }
    void TearDown() override
    {
        ComputersFixture::TearDown();
        m_prompter.reset();
        m_locked.reset();
        for (auto const& r : m_registrations)
            (void)delete_credential(*m_app.keychain, dir() / "secrets", credential_key(r), r.storage);
    }

    void install(std::vector<Registration> const& registrations)
    {
        m_registrations = registrations;
        install_registrations(registrations);
    }
    void lock(TestPrompter::Answer answer)
    {
        m_locked.emplace();
        m_prompter.emplace(answer);
    }

    // Whether another thread takes config_lock and then the state, and lets them go, at once.
    bool locks_free()
    {
        auto taken = std::async(std::launch::async, [manager = m_app.manager] {
            return !manager->config_lock()
                        .with(
                            [&](std::monostate&) { return !manager->state().with([](ConnectorState&) {}).is_error(); })
                        .is_error();
        });
        return taken.wait_for(20s) == std::future_status::ready && taken.get();
    }

    // The computers list, as the window asks for it, answered well before any limit.
    bool list_answers()
    {
        auto const start = std::chrono::steady_clock::now();
        return !list_computers(m_app).is_error() && since(start) < 20s;
    }

    std::vector<Registration> m_registrations;
    std::optional<test_keyring::LockedLoginKeyring> m_locked;
    std::optional<TestPrompter> m_prompter;
};

TEST_F(LockedKeyring, RemovalAsksBeforeItsLocksAndADeclineLeavesARetryableRecord)
{
    auto a = registration('a');
    install({ a });
    start_connectors_worker(m_app);
    ASSERT_TRUE(wait_until([&] { return status_of(a.home_instance_id) == "online"; }));

    lock(TestPrompter::Answer::Hold);
    auto removal
        = std::async(std::launch::async, [&] { return remove_computer(m_app, m_dialogs.ui(), a.home_instance_id); });
    ASSERT_TRUE(m_prompter->wait_until_shown(1, 10s));
    EXPECT_TRUE(locks_free()) << "the person's answer holds nobody up";
    EXPECT_TRUE(list_answers());
    m_prompter->dismiss_held();
    ASSERT_EQ(removal.wait_for(10s), std::future_status::ready);
    auto refused = removal.get();
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().user_text, texts::keychain_not_deleted);
    EXPECT_EQ(m_dialogs.seen.size(), 1u) << "the person confirmed the removal";
    EXPECT_EQ(m_prompter->shown(), 1) << "the deletion under the locks asked nobody";
    auto file = stored();
    ASSERT_EQ(file.registrations.size(), 1u);
    EXPECT_FALSE(file.registrations[0].enabled);
    EXPECT_EQ(file.auto_pair_blocked.at(a.home_instance_id), "removed");
    EXPECT_EQ(status_of(a.home_instance_id), "revoked");

    m_locked->unlock();
    EXPECT_TRUE(has_credential(a)) << "the credential stayed";
    ASSERT_FALSE(remove_computer(m_app, m_dialogs.ui(), a.home_instance_id).is_error());
    EXPECT_TRUE(stored().registrations.empty());
    EXPECT_FALSE(has_credential(a));
    EXPECT_EQ(m_prompter->shown(), 1);
}

TEST_F(LockedKeyring, AStartupPassAsksOnceBeforeItsLocks)
{
    auto a = registration('a'), b = registration('b');
    install({ a, b });
    lock(TestPrompter::Answer::Hold);
    auto pass = std::async(std::launch::async, [&] { start_connectors_worker(m_app); });
    ASSERT_TRUE(m_prompter->wait_until_shown(1, 10s));
    EXPECT_TRUE(locks_free());
    EXPECT_TRUE(list_answers());
    m_prompter->dismiss_held();
    ASSERT_EQ(pass.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(m_prompter->shown(), 1) << "one prompt for the pass, not one per registration";
    EXPECT_EQ(status_of(a.home_instance_id), "error");
    EXPECT_EQ(status_of(b.home_instance_id), "error");

    m_locked->unlock();
    start_connectors_worker(m_app);
    EXPECT_TRUE(wait_until(
        [&] { return status_of(a.home_instance_id) == "online" && status_of(b.home_instance_id) == "online"; }));
    EXPECT_EQ(m_prompter->shown(), 1);
}

// At launch the start-up pass runs twice: from set-up, and once the local home has started.
TEST_F(LockedKeyring, TheStartupPassesOfALaunchAskOnce)
{
    auto a = registration('a');
    install({ a });
    lock(TestPrompter::Answer::Hold);
    auto pass = [&] { return std::async(std::launch::async, [&] { start_connectors_worker(m_app); }); };

    auto first = pass();
    ASSERT_TRUE(m_prompter->wait_until_shown(1, 10s));
    auto second = pass();
    EXPECT_FALSE(m_prompter->wait_until_shown(2, 500ms)) << "the second pass waits for the first one's answer";
    m_prompter->dismiss_held();
    ASSERT_EQ(first.wait_for(15s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(15s), std::future_status::ready) << "the second pass asked again";
    EXPECT_EQ(m_prompter->shown(), 1);

    auto later = pass();
    ASSERT_EQ(later.wait_for(15s), std::future_status::ready) << "a pass after the person declined asked again";
    EXPECT_EQ(m_prompter->shown(), 1);
    EXPECT_EQ(status_of(a.home_instance_id), "error");

    // A connect the person asks for may ask again.
    m_app.manager->startup_prompt().allow_again();
    auto asked = pass();
    EXPECT_TRUE(m_prompter->wait_until_shown(2, 10s));
    m_prompter->dismiss_held();
    ASSERT_EQ(asked.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(m_prompter->shown(), 2);
}

// Quitting ends the keychain's calls, the prompt's wait among them; whoever waited on one asks
// the person nothing more, as nobody is left to answer.
TEST_F(LockedKeyring, OnceTheExitBeginsARemovalOrAPairingAsksNothingMore)
{
    auto a = registration('a');
    install({ a });
    lock(TestPrompter::Answer::Hold);
    struct Case {
        char const* name;
        std::function<Result<void>()> run;
        std::size_t questions; // asked before the keychain's prompt
    };
    Case const cases[] = {
        { "a removal, whose unlock prompt comes before its confirmation",
            [&] { return remove_computer(m_app, m_dialogs.ui(), a.home_instance_id); }, 0 },
        { "a pairing, whose save may lead to the private-file question",
            [&]() -> Result<void> {
                auto previewed = TRY(preview_pairing(m_app, "https://other.example"));
                return confirm_pairing(m_app, m_dialogs.ui(), previewed.preview_id, "ABCDEFGH2345", "书房");
            },
            1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is a launch of its own, quit in the end.
        m_app.manager = make_manager();
        m_app.keychain
            = std::make_shared<SecretServiceStore>(SecretServiceLimits { .call_limit = 60s, .prompt_limit = 120s });
        m_dialogs.seen.clear();
        auto const shown = m_prompter->shown();
        auto work = std::async(std::launch::async, c.run);
        ASSERT_TRUE(m_prompter->wait_until_shown(shown + 1, 20s));
        stop_all_connectors(m_app);
        ASSERT_EQ(work.wait_for(10s), std::future_status::ready);
        auto refused = work.get();
        ASSERT_TRUE(refused.is_error());
        EXPECT_EQ(refused.error().user_text, texts::app_exiting);
        EXPECT_EQ(m_dialogs.seen.size(), c.questions) << "a question after the prompt";
        // gnome-keyring shows the next case's prompt once this one is answered.
        m_prompter->dismiss_held();
    }
    m_app.keychain = std::make_shared<SecretServiceStore>();
}

TEST_F(LockedKeyring, ADeclinedPromptWhilePairingLeadsToThePrivateFileQuestion)
{
    lock(TestPrompter::Answer::Dismiss);
    auto previewed = preview_pairing(m_app, "https://home.example");
    ASSERT_FALSE(previewed.is_error()) << previewed.error().user_text;
    m_dialogs.answers = { true, false }; // pairs, then declines the private file
    auto refused = confirm_pairing(m_app, m_dialogs.ui(), previewed.value().preview_id, "ABCDEFGH2345", "书房");
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().user_text, texts::private_file_declined);
    EXPECT_EQ(m_prompter->shown(), 1);
    ASSERT_EQ(m_dialogs.seen.size(), 2u);
    EXPECT_EQ(m_dialogs.seen[1].title, texts::private_file_title);
    EXPECT_TRUE(stored().registrations.empty());
}

TEST_F(LockedKeyring, ARevocationNeverAsks)
{
    auto a = registration('a');
    install({ a });
    // The home revokes a while after the connector started, by when the keyring is locked.
    script_connect({ { "delay_ms", 2000 }, { "states", { "revoked" } }, { "previews", false } });
    start_connectors_worker(m_app);
    lock(TestPrompter::Answer::Hold);
    ASSERT_TRUE(wait_until([&] { return status_of(a.home_instance_id) == "revoked"; }));
    EXPECT_EQ(m_prompter->shown(), 0);
    EXPECT_FALSE(stored().registrations.at(0).enabled);
    // The deletion failed, so the child was stopped without the confirmation.
    EXPECT_EQ(m_runtime.events_now("stdin", "computer-connector").size(), 1u) << "only the configuration line";
    m_locked->unlock();
    EXPECT_TRUE(has_credential(a)) << "the credential stayed";
}

}
