#include "backend/backend_state.h"

#include "backend/texts.h"

#include <csignal>
#include <exception>

namespace backend {

namespace {

// Holds a slot's mutex; when the holder leaves by an exception the slot is marked broken, so
// every later holder knows its content may be half changed.
template<typename Slot>
class Hold {
public:
    explicit Hold(Slot& slot)
        : m_slot(slot)
        , m_lock(slot.mutex)
        , m_exceptions(std::uncaught_exceptions())
    {
    }
    ~Hold()
    {
        if (std::uncaught_exceptions() > m_exceptions)
            m_slot.broken = true;
    }
    Hold(Hold const&) = delete;
    Hold& operator=(Hold const&) = delete;

    bool broken() const { return m_slot.broken; }
    auto& value() { return m_slot.value; }

private:
    Slot& m_slot;
    std::lock_guard<std::mutex> m_lock;
    int m_exceptions;
};

void kill_and_reap(support::Child& child)
{
    // Errors are ignored: the child may have ended already, and ~Child reaps in any case.
    (void)child.kill(SIGKILL);
    (void)child.wait();
}

Error failure(std::string_view text)
{
    return Error::make(ErrorCode::Refused, std::string(text));
}

}

BackendInfo new_backend_info(std::uint32_t pid, std::uint16_t port, std::string ticket,
    std::chrono::steady_clock::time_point now, std::chrono::seconds lifetime)
{
    return BackendInfo { std::move(ticket), now + lifetime, pid, port };
}

bool Backend::is_running(support::Child& child)
{
    auto status = child.try_wait();
    return !status.is_error() && !status.value().has_value();
}

Result<void> Backend::record_started_backend(support::Child child, BackendInfo info)
{
    auto refuse = [&](std::string_view text) {
        kill_and_reap(child);
        return failure(text);
    };
    Hold child_slot(m_child);
    if (child_slot.broken())
        return refuse(texts::backend_state_unavailable);
    Hold info_slot(m_info);
    if (info_slot.broken())
        return refuse(texts::pairing_state_unavailable);
    if (child_slot.value().has_value() || static_cast<std::uint32_t>(child.pid()) != info.pid)
        return refuse(texts::backend_changed);
    info_slot.value() = std::move(info);
    child_slot.value() = std::move(child);
    return {};
}

std::optional<std::uint16_t> Backend::running_backend_port()
{
    Hold child_slot(m_child);
    if (child_slot.broken() || !child_slot.value() || !is_running(*child_slot.value()))
        return std::nullopt;
    Hold info_slot(m_info);
    if (info_slot.broken() || !info_slot.value())
        return std::nullopt;
    if (static_cast<std::uint32_t>(child_slot.value()->pid()) != info_slot.value()->pid)
        return std::nullopt;
    return info_slot.value()->port;
}

std::optional<std::pair<std::uint32_t, std::uint16_t>> Backend::backend_with_pairing_ticket()
{
    Hold child_slot(m_child);
    if (child_slot.broken() || !child_slot.value() || !is_running(*child_slot.value()))
        return std::nullopt;
    Hold info_slot(m_info);
    if (info_slot.broken() || !info_slot.value() || !info_slot.value()->pairing_ticket)
        return std::nullopt;
    auto const& info = *info_slot.value();
    if (static_cast<std::uint32_t>(child_slot.value()->pid()) != info.pid)
        return std::nullopt;
    return std::pair { info.pid, info.port };
}

Result<std::string> Backend::take_pairing_ticket(std::uint32_t pid, std::uint16_t port,
    std::chrono::steady_clock::time_point now)
{
    Hold child_slot(m_child);
    if (child_slot.broken())
        return failure(texts::backend_unverifiable);
    if (!child_slot.value())
        return failure(texts::backend_stopped);
    Hold info_slot(m_info);
    if (info_slot.broken())
        return failure(texts::pairing_unverifiable);
    if (!info_slot.value())
        return failure(texts::ticket_unavailable);

    auto& child = *child_slot.value();
    auto& info = *info_slot.value();
    if (pid != static_cast<std::uint32_t>(child.pid()) || pid != info.pid || port != info.port || !is_running(child)) {
        info.pairing_ticket.reset();
        return failure(texts::backend_changed_restart);
    }
    auto ticket = std::exchange(info.pairing_ticket, std::nullopt);
    if (!ticket)
        return failure(texts::ticket_already_tried);
    if (now >= info.ticket_expires_at)
        return failure(texts::ticket_expired);
    return std::move(*ticket);
}

void Backend::discard_pairing_ticket(std::uint32_t pid, std::uint16_t port)
{
    Hold info_slot(m_info);
    if (info_slot.broken() || !info_slot.value())
        return;
    auto& info = *info_slot.value();
    if (info.pid == pid && info.port == port)
        info.pairing_ticket.reset();
}

bool Backend::is_same_backend_running(std::uint32_t pid, std::uint16_t port)
{
    Hold child_slot(m_child);
    if (child_slot.broken() || !child_slot.value())
        return false;
    Hold info_slot(m_info);
    if (info_slot.broken() || !info_slot.value())
        return false;
    auto& child = *child_slot.value();
    auto const& info = *info_slot.value();
    return pid == info.pid && pid == static_cast<std::uint32_t>(child.pid()) && port == info.port && is_running(child);
}

void Backend::stop_backend()
{
    Hold child_slot(m_child);
    if (child_slot.broken())
        return;
    {
        Hold info_slot(m_info);
        if (!info_slot.broken())
            info_slot.value().reset();
    }
    auto child = std::exchange(child_slot.value(), std::nullopt);
    if (child)
        kill_and_reap(*child);
    // Dropping the child closes its stream handles.
}

void Backend::break_slot_for_testing(Slot slot)
{
    if (slot == Slot::Child) {
        std::lock_guard lock(m_child.mutex);
        m_child.broken = true;
    } else {
        std::lock_guard lock(m_info.mutex);
        m_info.broken = true;
    }
}

}
