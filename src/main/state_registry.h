#pragma once

#include "support/result.h"

#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace app {

// The managed states: one instance per type, registered once at start-up and alive for the
// rest of the process; code finds them by type. Registering a type twice, or asking for one
// that was never registered, is a bug and stops the program. Registration happens on the main
// thread before the loop runs; lookups are safe from any thread afterwards.
class StateRegistry {
public:
    template<typename T> void manage(std::string name, std::shared_ptr<T> state)
    {
        std::lock_guard lock(m_mutex);
        VERIFY(state != nullptr);
        VERIFY(!m_states.contains(typeid(T)));
        m_states.emplace(typeid(T), std::move(state));
        m_order.push_back(std::move(name));
    }

    template<typename T> T& get() const
    {
        auto* state = find<T>();
        VERIFY(state != nullptr);
        return *state;
    }

    template<typename T> T* find() const { return share<T>().get(); }

    // Shared ownership, for work that may outlive the registry (a detached thread still running
    // when a test's registry goes away).
    template<typename T> std::shared_ptr<T> share() const
    {
        std::lock_guard lock(m_mutex);
        auto it = m_states.find(typeid(T));
        if (it == m_states.end())
            return nullptr;
        return std::any_cast<std::shared_ptr<T> const&>(it->second);
    }

    // The names given at registration, in registration order.
    std::vector<std::string> order() const
    {
        std::lock_guard lock(m_mutex);
        return m_order;
    }

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::type_index, std::any> m_states;
    std::vector<std::string> m_order;
};

}
