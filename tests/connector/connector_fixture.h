/*
 * Builds a ConnectorApp for each test inside a scratch folder. The manager, keychain, identifier
 * and every path callback point into that folder or the copied runtime. Helpers write
 * registrations.json with matching credentials, script the child's connect behaviour through the
 * runtime's control section, read one connection entry under the manager's state lock, and poll a
 * condition until a deadline passes.
 */
#pragma once

#include "backend/runtime_copy.h"
#include "connector/connector_app.h"
#include "connector/credentials.h"
#include "connector/memory_secret_store.h"
#include "connector/registration_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

// A development installation in a temporary folder: the configuration folder, a copy of the
// stand-in runtime as the packaged runtime, an in-memory keychain and a manager with a short
// supervisor wake-up.
class ConnectorFixture : public testing::Test {
protected:
    using Json = nlohmann::json;

    void SetUp() override
    {
        // A write to the stdin of a child that has already exited would otherwise raise SIGPIPE
        // and end the test process.
        support::ignore_sigpipe();
        m_app.manager = make_manager();
        m_app.keychain = m_keychain;
        m_app.identifier = "com.lumaq.parvel.dev";
        auto resources = m_runtime.resources();
        m_app.resources_dir = [resources] { return Result<std::filesystem::path>(resources); };
        // This must stay in step with dir(), which hard-codes the same scratch, config and
        // identifier path.
        auto config = m_scratch / "config" / "com.lumaq.parvel.dev";
        m_app.config_dir = [config] { return Result<std::filesystem::path>(config); };
        m_app.local_home_origin = [] { return std::optional<std::string> {}; };
        auto executable = m_scratch / "app" / "bin" / "parvel-desktop-dev";
        m_app.executable_path = [executable] { return std::optional(executable); };
    }

    // The 100 ms wake keeps supervisor-driven changes well within wait_until's 10 s default.
    // keychain_settle stays default-constructed unless a test passes its own.
    std::shared_ptr<connector::ConnectorManager> make_manager(connector::KeychainSettle keychain_settle = {})
    {
        connector::ConnectorTimings timings;
        timings.supervisor_wake = std::chrono::milliseconds(100);
        timings.keychain_settle = keychain_settle;
        return std::make_shared<connector::ConnectorManager>(timings);
    }

    std::filesystem::path dir() const { return m_scratch / "config" / "com.lumaq.parvel.dev" / "computer-connections"; }

    // Every field except the home id and the enabled flag is fixed, so registrations differ only
    // by their 32-character home id.
    static connector::Registration registration(char home, bool enabled = true)
    {
        return {
            .origin = "https://home.example",
            .home_instance_id = std::string(32, home),
            .connector_id = std::string(32, 'c'),
            .name = "书房",
            .paired_principal_id = std::string(32, 'd'),
            .credential_epoch = std::string(32, 'e'),
            .trust_epoch = std::string(32, 'f'),
            .storage = connector::SecretStorage::Keychain,
            .enabled = enabled,
        };
    }

    // Writes registrations.json and keeps a credential for each registration.
    void install(std::vector<connector::Registration> const& registrations)
    {
        connector::Configuration configuration {
            .installation_id = std::string(32, '1'), .registrations = registrations, .auto_pair_blocked = {}
        };
        // An ASSERT here returns only from this helper; the calling test carries on after a
        // failure.
        ASSERT_FALSE(connector::save_registrations(dir(), configuration).is_error());
        // Credentials always go to m_keychain, even after m_app.keychain has been replaced.
        // ComputersFixture's install_registrations writes to the active keychain instead.
        for (auto const& r : registrations)
            ASSERT_FALSE(connector::save_credential(
                *m_keychain, dir() / "secrets", connector::credential_key(r), r.storage, token)
                             .is_error());
    }

    void script_connect(Json const& section) const
    {
        // The section is nested under the computer-connector mode's connect key.
        m_runtime.set_control({ { "computer-connector", { { "connect", section } } } });
    }

    // Reads one connection entry under the lock.
    template<typename Fn> auto with_connection(std::string const& home, Fn fn)
    {
        // value() unwraps the lock's Result. fn receives nullptr for an unknown home id and must
        // handle that case.
        return m_app.manager->state()
            .with([&](connector::ConnectorState& state) {
                auto it = state.connections.find(home);
                return fn(it == state.connections.end() ? nullptr : &it->second);
            })
            .value();
    }

    std::string status_of(std::string const& home)
    {
        return with_connection(home, [](connector::Connection* c) { return c ? c->status : std::string("(none)"); });
    }

    // Checks the condition before looking at the clock, so it runs at least once even with a zero
    // limit. Between checks it sleeps 5 ms.
    static bool wait_until(
        std::function<bool()> const& condition, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // A 48-character token shared by every credential the helpers install.
    std::string const token = std::string(48, 'T');
    ScratchDir m_scratch;
    RuntimeCopy m_runtime { m_scratch / "app" };
    std::shared_ptr<MemorySecretStore> m_keychain = std::make_shared<MemorySecretStore>();
    connector::ConnectorApp m_app;
};
