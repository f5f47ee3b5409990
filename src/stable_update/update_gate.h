#pragma once

#include "support/result.h"

#include <atomic>
#include <memory>

namespace stable_update {

// One version operation at a time: the update check with its installation, or one canary
// command. The flag itself is the lock; it lives as long as any holder.
struct UpdateGate {
    std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
};

// Owns the gate until destroyed (or release()); then the flag is stored false again, on every
// path, unwinding included. Move-only.
class GateHolder {
public:
    explicit GateHolder(std::shared_ptr<std::atomic<bool>> busy)
        : m_busy(std::move(busy))
    {
    }
    ~GateHolder() { release(); }
    GateHolder(GateHolder&&) noexcept = default;
    GateHolder& operator=(GateHolder&& other) noexcept
    {
        if (this != &other) {
            release();
            m_busy = std::move(other.m_busy);
        }
        return *this;
    }
    GateHolder(GateHolder const&) = delete;
    GateHolder& operator=(GateHolder const&) = delete;

    void release()
    {
        if (auto busy = std::exchange(m_busy, nullptr))
            busy->store(false, std::memory_order_release);
    }

    // For the restart that ends a successful installation: the process ends holding the gate.
    void keep_until_exit() { m_busy.reset(); }

private:
    std::shared_ptr<std::atomic<bool>> m_busy;
};

// One atomic swap; a busy gate answers texts::gate_busy (ErrorCode::Busy). Any thread.
Result<GateHolder> try_acquire_update_gate(UpdateGate const&);

}
