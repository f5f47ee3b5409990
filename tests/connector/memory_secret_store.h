#pragma once

#include "connector/secret_store.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The keychain in memory, with failure injection: each flag makes that call fail. Stores and
// lookups can also end as the Secret Service's do when the caller stops waiting (an unknown
// outcome): the service may have done the work, or do it later.
class MemorySecretStore final : public connector::SecretStore {
public:
    // What a store that ends with an unknown outcome did to the item.
    enum class Write { Now, Never, Held };

    Result<void> store(std::string_view service, std::string_view account, std::string_view secret,
        connector::KeychainPrompt prompt) override
    {
        if (auto during = take_while_storing())
            during(prompt);
        std::lock_guard lock(m_mutex);
        ++m_calls;
        m_prompts.push_back(prompt);
        if (fail_store)
            return Error::make(ErrorCode::Failed, {}, "injected store failure");
        if (m_unknown_store && m_unknown_stores_left != 0) {
            if (m_unknown_stores_left > 0)
                --m_unknown_stores_left;
            auto const [code, write] = *m_unknown_store;
            if (write == Write::Now)
                m_items[key(service, account)] = std::string(secret);
            else if (write == Write::Held)
                m_held.emplace_back(key(service, account), std::string(secret));
            return Error::make(code, {}, "injected store without an answer");
        }
        m_items[key(service, account)] = std::string(secret);
        return {};
    }
    Result<std::optional<std::string>> lookup(
        std::string_view service, std::string_view account, connector::KeychainPrompt prompt) override
    {
        std::lock_guard lock(m_mutex);
        ++m_calls;
        m_prompts.push_back(prompt);
        if (fail_lookup)
            return Error::make(ErrorCode::Failed, {}, "injected lookup failure");
        if (lookups_time_out)
            return Error::make(ErrorCode::TimedOut, {}, "injected lookup without an answer");
        auto it = m_items.find(key(service, account));
        if (it == m_items.end())
            return std::optional<std::string> {};
        return std::optional<std::string>(it->second);
    }
    Result<void> remove(std::string_view service, std::string_view account, connector::KeychainPrompt prompt) override
    {
        std::lock_guard lock(m_mutex);
        ++m_calls;
        m_prompts.push_back(prompt);
        if (fail_remove)
            return Error::make(ErrorCode::Failed, {}, "injected remove failure");
        if (removals_time_out)
            return Error::make(ErrorCode::TimedOut, {}, "injected remove without an answer");
        m_items.erase(key(service, account));
        return {};
    }

    // Puts raw bytes in place, as another program might have.
    void put(std::string_view service, std::string_view account, std::string secret)
    {
        std::lock_guard lock(m_mutex);
        m_items[key(service, account)] = std::move(secret);
    }
    bool has(std::string_view service, std::string_view account)
    {
        std::lock_guard lock(m_mutex);
        return m_items.contains(key(service, account));
    }
    int calls()
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    // Whether each call so far allowed a prompt, in order.
    std::vector<connector::KeychainPrompt> prompts()
    {
        std::lock_guard lock(m_mutex);
        return m_prompts;
    }
    void shut_down() override { }

    // From now on every store (or the next `count` stores, the later ones answering as usual)
    // answers `code` (TimedOut, Cancelled) and writes its item now, never, or when
    // complete_held_stores() is called.
    void end_stores_unknown(ErrorCode code, Write write, int count = -1)
    {
        std::lock_guard lock(m_mutex);
        m_unknown_store = std::pair { code, write };
        m_unknown_stores_left = count;
    }
    // The held writes done, as a service that finishes them after the caller gave up.
    void complete_held_stores()
    {
        std::lock_guard lock(m_mutex);
        for (auto& [where, secret] : std::exchange(m_held, {}))
            m_items[where] = std::move(secret);
    }
    // Every account with an item of this service.
    std::vector<std::string> accounts(std::string_view service)
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> found;
        for (auto const& [where, secret] : m_items) {
            if (where.first == service)
                found.push_back(where.second);
        }
        return found;
    }

    // Runs once, inside the next store, with whether that store may prompt.
    void set_while_storing(std::function<void(connector::KeychainPrompt)> during)
    {
        std::lock_guard lock(m_mutex);
        m_while_storing = std::move(during);
    }

    std::atomic<bool> fail_store = false;
    std::atomic<bool> fail_lookup = false;
    std::atomic<bool> fail_remove = false;
    std::atomic<bool> lookups_time_out = false;
    std::atomic<bool> removals_time_out = false;

private:
    std::function<void(connector::KeychainPrompt)> take_while_storing()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_while_storing, nullptr);
    }
    static std::pair<std::string, std::string> key(std::string_view service, std::string_view account)
    {
        return { std::string(service), std::string(account) };
    }

    std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, std::string> m_items;
    int m_calls = 0;
    std::vector<connector::KeychainPrompt> m_prompts;
    std::function<void(connector::KeychainPrompt)> m_while_storing;
    std::optional<std::pair<ErrorCode, Write>> m_unknown_store;
    int m_unknown_stores_left = -1; // negative: every store
    std::vector<std::pair<std::pair<std::string, std::string>, std::string>> m_held;
};
