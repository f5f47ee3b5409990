#pragma once

#include "connector/secret_store.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Another keychain's calls, passed on unchanged, with what each ended with told to the test as it
// ends: a test acts at a chosen point of a caller's calls (once the store has given up, after a
// lookup that got no answer) instead of after a chosen time.
class ObservedSecretStore final : public connector::SecretStore {
public:
    explicit ObservedSecretStore(std::shared_ptr<connector::SecretStore> inner)
        : m_inner(std::move(inner))
    {
    }

    Result<void> store(std::string_view service, std::string_view account, std::string_view secret,
        connector::KeychainPrompt prompt) override
    {
        auto outcome = m_inner->store(service, account, secret, prompt);
        {
            std::lock_guard lock(m_mutex);
            m_store_codes.push_back(outcome.is_error() ? std::optional(outcome.error().code) : std::nullopt);
        }
        return outcome;
    }
    Result<std::optional<std::string>> lookup(
        std::string_view service, std::string_view account, connector::KeychainPrompt prompt) override
    {
        auto outcome = m_inner->lookup(service, account, prompt);
        std::function<void(bool)> after;
        {
            std::lock_guard lock(m_mutex);
            after = m_after_lookup;
        }
        if (after)
            after(!outcome.is_error());
        return outcome;
    }
    Result<void> remove(std::string_view service, std::string_view account, connector::KeychainPrompt prompt) override
    {
        return m_inner->remove(service, account, prompt);
    }
    void shut_down() override { m_inner->shut_down(); }

    // Runs after every lookup, with whether it answered.
    void set_after_lookup(std::function<void(bool answered)> after)
    {
        std::lock_guard lock(m_mutex);
        m_after_lookup = std::move(after);
    }
    // How each store so far ended: none for a success, else the error's code.
    std::vector<std::optional<ErrorCode>> store_codes()
    {
        std::lock_guard lock(m_mutex);
        return m_store_codes;
    }

private:
    std::shared_ptr<connector::SecretStore> m_inner;
    std::mutex m_mutex;
    std::function<void(bool)> m_after_lookup;
    std::vector<std::optional<ErrorCode>> m_store_codes;
};
