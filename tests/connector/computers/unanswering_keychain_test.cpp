// A Secret Service whose daemon does not answer (stopped in the test's private session) while the
// home revokes a registration: the revocation deletes the credential under the state lock, which
// the computers list and quitting need too.
#include "connector/computers_fixture.h"
#include "connector/computers_list.h"
#include "connector/startup_pass.h"
#include "connector/test_keyring.h"

#include <atomic>

using namespace connector;
using namespace std::chrono_literals;

namespace {

// The Secret Service with generous limits while its daemon answers, and with the test's limit
// from just before the daemon stops: only the calls left unanswered meet that limit, so a busy
// machine cannot make a call the daemon answers run out of time.
class LimitedOnceStopped final : public SecretStore {
public:
    explicit LimitedOnceStopped(std::chrono::milliseconds limit)
        : m_stopping({ .call_limit = limit, .prompt_limit = limit })
    {
    }
    void daemon_stops() { m_stopped = true; }

    Result<void> store(
        std::string_view service, std::string_view account, std::string_view secret, KeychainPrompt prompt) override
    {
        return active().store(service, account, secret, prompt);
    }
    Result<std::optional<std::string>> lookup(
        std::string_view service, std::string_view account, KeychainPrompt prompt) override
    {
        return active().lookup(service, account, prompt);
    }
    Result<void> remove(std::string_view service, std::string_view account, KeychainPrompt prompt) override
    {
        return active().remove(service, account, prompt);
    }
    void shut_down() override
    {
        m_answering.shut_down();
        m_stopping.shut_down();
    }

private:
    SecretStore& active() { return m_stopped ? static_cast<SecretStore&>(m_stopping) : m_answering; }

    SecretServiceStore m_answering { { .call_limit = 60s, .prompt_limit = 60s } };
    SecretServiceStore m_stopping;
    std::atomic<bool> m_stopped { false };
};

class UnansweringKeychain : public ComputersFixture {
protected:
    // Starts the registration's connector, which reports the revocation only after a while, and
    // stops the daemon before that.
    Registration revoked_while_the_daemon_stops(std::chrono::milliseconds call_limit)
    {
        auto keychain = std::make_shared<LimitedOnceStopped>(call_limit);
        m_app.keychain = keychain;
        auto a = registration('a');
        install_registrations({ a });
        script_connect({ { "delay_ms", 1500 }, { "states", { "revoked" } }, { "previews", false } });
        start_connectors_worker(m_app);
        keychain->daemon_stops();
        m_stopped.emplace();
        EXPECT_TRUE(m_stopped->stopped());
        // The registration is disabled on disk first; the credential's deletion follows under the
        // same hold of the state lock.
        EXPECT_TRUE(wait_until([&] { return !stored().registrations.at(0).enabled; }));
        return a;
    }

    void TearDown() override
    {
        ComputersFixture::TearDown();
        m_stopped.reset();
    }

    std::optional<test_keyring::StoppedDaemon> m_stopped;
};

TEST_F(UnansweringKeychain, TheComputersListWaitsOnlyForTheCallLimit)
{
    auto a = revoked_while_the_daemon_stops(1s);
    auto const start = std::chrono::steady_clock::now();
    auto listed = list_computers(m_app);
    // Without a limit of its own, each D-Bus call to the daemon waits 25 s.
    EXPECT_LT(since(start), 8s);
    ASSERT_FALSE(listed.is_error());
    auto const& view = listed.value()["computers"].at(0);
    EXPECT_EQ(view["registrationId"], a.home_instance_id);
    EXPECT_EQ(view["state"], "revoked");
    EXPECT_EQ(view["enabled"], false);
    // The deletion failed, so the child was stopped without the confirmation.
    EXPECT_EQ(m_runtime.events_now("stdin", "computer-connector").size(), 1u) << "only the configuration line";
}

TEST_F(UnansweringKeychain, QuittingDoesNotWaitForTheKeychain)
{
    auto a = revoked_while_the_daemon_stops(60s);
    auto const start = std::chrono::steady_clock::now();
    stop_all_connectors(m_app);
    EXPECT_LT(since(start), 5s);
    EXPECT_TRUE(with_connection(a.home_instance_id, [](Connection* c) { return c && !c->child && c->sequence == 0; }));
    auto later = m_app.keychain->lookup(
        credential_service, credential_account(credential_key(a)).value(), KeychainPrompt::Never);
    ASSERT_TRUE(later.is_error()) << "the keychain refuses every call after the exit";
}

}
