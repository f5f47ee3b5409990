#pragma once

#include "connector/secret_store.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The keychain in memory, with failure injection: each flag makes that call fail.
class MemorySecretStore final : public connector::SecretStore {
public:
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

    // Runs once, inside the next store, with whether that store may prompt.
    void set_while_storing(std::function<void(connector::KeychainPrompt)> during)
    {
        std::lock_guard lock(m_mutex);
        m_while_storing = std::move(during);
    }

    std::atomic<bool> fail_store = false;
    std::atomic<bool> fail_lookup = false;
    std::atomic<bool> fail_remove = false;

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
};
