#pragma once

#include "commands/test_windows.h"
#include "connector/computers_ui.h"
#include "connector/connector_fixture.h"
#include "connector/connector_process.h"
#include "connector/secret_service_store.h"
#include "connector/supervisor.h"

#include <deque>
#include <mutex>

// The dialogs of the computer commands, scripted: each confirmation takes the next answer (yes
// when none is left; ended_by_exit: nobody answered) and is recorded; the folder chooser hands
// out `folder`, or nothing at all once chooser_ended_by_exit; the calling window is `window_url`,
// which a dialog may change to play a page that navigated away meanwhile.
class ScriptedUi {
public:
    struct Seen {
        std::string title;
        std::string message;
        std::string confirm_label;
    };

    connector::ComputersUi ui()
    {
        return {
            .ask_confirmation =
                [this](std::string const& title, std::string const& message, std::string const& label) {
                    std::function<void()> during;
                    std::optional<bool> answer = true;
                    {
                        std::lock_guard lock(m_mutex);
                        seen.push_back({ title, message, label });
                        if (!answers.empty()) {
                            answer = answers.front();
                            answers.pop_front();
                        }
                        during = std::exchange(while_asking, nullptr);
                    }
                    if (during)
                        during();
                    if (!answer)
                        return platform::Confirmation::Unanswered;
                    return *answer ? platform::Confirmation::Confirmed : platform::Confirmation::Refused;
                },
            .choose_folder =
                [this](std::string const& title) {
                    std::lock_guard lock(m_mutex);
                    chooser_titles.push_back(title);
                    if (chooser_ended_by_exit)
                        return platform::FileChoice { .unanswered = true };
                    return platform::FileChoice { .path = folder };
                },
            .current_window =
                [this](std::string const& label) {
                    std::lock_guard lock(m_mutex);
                    return platform::CallingWindow { label, window_url };
                },
            .is_app_local_url = commands::testing::is_test_app_local_url,
        };
    }

    static constexpr std::optional<bool> ended_by_exit = std::nullopt;

    std::vector<Seen> seen;
    std::deque<std::optional<bool>> answers;
    std::function<void()> while_asking; // runs once, inside the next confirmation
    std::optional<std::filesystem::path> folder;
    bool chooser_ended_by_exit = false;
    std::vector<std::string> chooser_titles;
    std::string window_url = "app://localhost/computers.html"; // empty: unreadable

private:
    std::mutex m_mutex;
};

// The connector fixture with the real Secret Service as keychain (the test command gives each
// test a throwaway keyring) and the scripted dialogs.
class ComputersFixture : public ConnectorFixture {
protected:
    void SetUp() override
    {
        ConnectorFixture::SetUp();
        m_app.keychain = m_secret_service;
    }
    void TearDown() override { connector::stop_all_connectors(*m_app.manager); }

    static std::chrono::milliseconds since(std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }

    // The in-memory keychain in its place, for failures the Secret Service cannot be made to show.
    void use_memory_keychain() { m_app.keychain = m_keychain; }

    // A new case of a table: the connectors stopped, an empty in-memory keychain, a manager that
    // looks at an unanswered save again within `settle`, and no connections folder.
    void start_over_with_memory_keychain(connector::KeychainSettle settle)
    {
        connector::stop_all_connectors(*m_app.manager);
        m_keychain = std::make_shared<MemorySecretStore>();
        use_memory_keychain();
        m_app.manager = make_manager(settle);
        std::filesystem::remove_all(dir());
    }

    // How the keychain ends its stores when it does not know their outcome.
    struct UnknownStore {
        ErrorCode code; // TimedOut or Cancelled
        MemorySecretStore::Write write;
        bool lookups_time_out = false; // the looks afterwards get no answer either
        bool exit = false; // the application begins to quit during the store
    };

    // Every store of the keychain ends as `how` says.
    void make_stores_unknown(UnknownStore const& how)
    {
        m_keychain->end_stores_unknown(how.code, how.write);
        m_keychain->lookups_time_out = how.lookups_time_out;
        if (how.exit)
            m_keychain->set_while_storing(
                [manager = m_app.manager](connector::KeychainPrompt) { manager->set_exiting(); });
    }

    bool has_credential(connector::Registration const& r)
    {
        auto read
            = connector::read_credential(*m_app.keychain, dir() / "secrets", connector::credential_key(r), r.storage);
        return !read.is_error();
    }

    // registrations.json with these registrations and their credentials in the active keychain.
    void install_registrations(
        std::vector<connector::Registration> const& registrations, std::map<std::string, std::string> blocked = {})
    {
        connector::Configuration configuration { .installation_id = std::string(32, '1'),
            .registrations = registrations,
            .auto_pair_blocked = std::move(blocked) };
        ASSERT_FALSE(connector::save_registrations(dir(), configuration).is_error());
        for (auto const& r : registrations) {
            ASSERT_FALSE(connector::save_credential(
                *m_app.keychain, dir() / "secrets", connector::credential_key(r), r.storage, token)
                             .is_error());
        }
    }

    connector::Configuration stored()
    {
        return connector::parse_configuration(read_file(dir() / "registrations.json")).value();
    }

    connector::Configuration in_memory()
    {
        return m_app.manager->state()
            .with([](connector::ConnectorState& s) { return s.configuration.value(); })
            .value();
    }

    // The configuration lines the stand-in's connector mode received, by operation.
    std::vector<Json> config_lines(std::string const& operation, std::string const& mode = "computer-connector")
    {
        std::vector<Json> lines;
        for (auto const& event : m_runtime.events_now("stdin", mode)) {
            auto line = Json::parse(event["line"].get<std::string>(), nullptr, false);
            if (line.is_object() && line.value("operation", "") == operation)
                lines.push_back(line);
        }
        return lines;
    }

    // Command lines (share starts and stops) the long-running children received.
    std::vector<Json> command_lines()
    {
        std::vector<Json> lines;
        for (auto const& event : m_runtime.events_now("stdin", "computer-connector")) {
            auto line = Json::parse(event["line"].get<std::string>(), nullptr, false);
            if (line.is_object() && line.contains("type"))
                lines.push_back(line);
        }
        return lines;
    }

    std::shared_ptr<connector::SecretServiceStore> m_secret_service = std::make_shared<connector::SecretServiceStore>();
    ScriptedUi m_dialogs;
};
