#pragma once

#include "support/common_texts.h"
#include "support/result.h"

#include <mutex>
#include <type_traits>
#include <utility>

namespace support {

// A value that lives under its own mutex and is lent only inside with(fn), which answers
// Result<R> with what fn returned (R may be void). When fn leaves by an
// exception the value may be half changed, so the lock counts as poisoned from then on: the
// exception goes on to the caller and every later with() answers ErrorCode::Busy without
// calling fn, which callers report with their own "busy" sentence. fn must not return a
// reference into the value, nor call with() on the same lock.
template<typename T> class Locked {
public:
    Locked() = default;
    explicit Locked(T value)
        : m_value(std::move(value))
    {
    }
    Locked(Locked const&) = delete;
    Locked& operator=(Locked const&) = delete;

    template<typename Fn> auto with(Fn&& fn) { return lend<T&>(m_value, std::forward<Fn>(fn)); }

    template<typename Fn> auto with(Fn&& fn) const { return lend<T const&>(m_value, std::forward<Fn>(fn)); }

    bool is_poisoned() const
    {
        std::lock_guard guard(m_mutex);
        return m_poisoned;
    }

private:
    template<typename Value, typename Fn>
    auto lend(Value value, Fn&& fn) const -> Result<std::invoke_result_t<Fn, Value>>
    {
        using Return = std::invoke_result_t<Fn, Value>;
        static_assert(!std::is_reference_v<Return>, "a reference would outlive the lock");
        std::lock_guard guard(m_mutex);
        if (m_poisoned)
            return Error::make(
                ErrorCode::Busy, std::string(texts::state_busy), "lock poisoned by an earlier exception");
        try {
            if constexpr (std::is_void_v<Return>) {
                std::forward<Fn>(fn)(value);
                return {};
            } else {
                return std::forward<Fn>(fn)(value);
            }
        } catch (...) {
            m_poisoned = true;
            throw;
        }
    }

    mutable std::mutex m_mutex;
    mutable bool m_poisoned = false;
    T m_value {};
};

}
