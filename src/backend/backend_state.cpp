/*
 * Implements Backend's two locked slots. Each query takes the child slot and, inside it, the info
 * slot, and turns a poisoned slot at either level into an empty answer, false, or a fixed refusal
 * text. A record counts only while belongs_to ties its pid to the slot's child, and most queries
 * also need is_running to show that child alive. The exit watch is a jthread that polls
 * recorded_home_exit and is_same_home_running, while stop_home holds the child lock across kill
 * and reap.
 */
#include "backend/backend_state.h"

#include "backend/texts.h"

#include <condition_variable>
#include <csignal>
#include <stdexcept>

namespace backend {

namespace {

using ChildSlot = std::optional<support::Child>;
using InfoSlot = std::optional<HomeInfo>;

// Sends SIGKILL and then waits, so the ended child is reaped here and not left as a zombie.
void kill_and_reap_child(support::Child& child)
{
    // Errors are ignored: the child may have ended already, and ~Child reaps in any case.
    (void)child.kill(SIGKILL);
    (void)child.wait();
}

// Still running: a status query without waiting reports no exit; an error counts as ended.
bool is_running(support::Child& child)
{
    auto status = child.try_wait();
    return !status.is_error() && !status.value().has_value();
}

bool belongs_to(support::Child const& child, HomeInfo const& info)
{
    return static_cast<std::uint32_t>(child.pid()) == info.pid;
}

Error failure(std::string_view text)
{
    return Error::make(ErrorCode::Refused, std::string(text));
}

}

// The expiry is now plus lifetime. With the default 60 s, a record made at T expires at T+60 s,
// and take_pairing_ticket refuses from that instant on.
HomeInfo new_home_info(std::uint32_t pid, std::uint16_t port, std::string ticket,
    std::chrono::steady_clock::time_point now, std::chrono::seconds lifetime)
{
    return HomeInfo { std::move(ticket), now + lifetime, pid, port };
}

Result<void> Backend::record_started_home(support::Child child, HomeInfo info)
{
    auto stored = m_child.with([&](ChildSlot& child_slot) -> Result<void> {
        auto inner = m_info.with([&](InfoSlot& info_slot) -> Result<void> {
            // Any child in the slot refuses the new one, even a child that has exited, so
            // stop_home must empty the slot first. The child is moved into the slot only on
            // success, so after a refusal it is still ours to kill below.
            if (child_slot.has_value() || !belongs_to(child, info))
                return failure(texts::backend_changed);
            info_slot = std::move(info);
            child_slot = std::move(child);
            return {};
        });
        // An error here means the info slot is poisoned, while an error from the outer call means
        // the child slot is; each case gets its own text.
        if (inner.is_error())
            return failure(texts::pairing_state_unavailable);
        return inner.release_value();
    });
    auto outcome = stored.is_error() ? Result<void>(failure(texts::backend_state_unavailable)) : stored.release_value();
    // A refused child was not taken over: it must not outlive the refusal.
    if (outcome.is_error())
        kill_and_reap_child(child);
    return outcome;
}

std::optional<std::uint16_t> Backend::running_home_port()
{
    // Empty when there is no child, the child has exited, the record is missing or has another
    // pid, or either slot is poisoned.
    auto port = m_child.with([&](ChildSlot& child) -> std::optional<std::uint16_t> {
        if (!child || !is_running(*child))
            return std::nullopt;
        auto recorded = m_info.with([&](InfoSlot& info) -> std::optional<std::uint16_t> {
            if (!info || !belongs_to(*child, *info))
                return std::nullopt;
            return info->port;
        });
        return recorded.is_error() ? std::nullopt : recorded.value();
    });
    return port.is_error() ? std::nullopt : port.value();
}

std::optional<std::pair<std::uint32_t, std::uint16_t>> Backend::home_with_pairing_ticket()
{
    using Answer = std::optional<std::pair<std::uint32_t, std::uint16_t>>;
    auto answer = m_child.with([&](ChildSlot& child) -> Answer {
        if (!child || !is_running(*child))
            return std::nullopt;
        auto recorded = m_info.with([&](InfoSlot& info) -> Answer {
            if (!info || !info->pairing_ticket || !belongs_to(*child, *info))
                return std::nullopt;
            return std::pair { info->pid, info->port };
        });
        return recorded.is_error() ? std::nullopt : recorded.value();
    });
    return answer.is_error() ? std::nullopt : answer.value();
}

Result<std::string> Backend::take_pairing_ticket(
    std::uint32_t pid, std::uint16_t port, std::chrono::steady_clock::time_point now)
{
    auto taken = m_child.with([&](ChildSlot& child) -> Result<std::string> {
        if (!child)
            return failure(texts::backend_stopped);
        auto inner = m_info.with([&](InfoSlot& info) -> Result<std::string> {
            if (!info)
                return failure(texts::ticket_unavailable);
            // Every answer from here on leaves the ticket absent.
            auto ticket = std::exchange(info->pairing_ticket, std::nullopt);
            // The pid must equal both the child's and the record's, and the port must equal the
            // record's. A mismatch or an exited child answers before the ticket's own state is
            // looked at.
            bool same = pid == static_cast<std::uint32_t>(child->pid()) && pid == info->pid && port == info->port;
            if (!same || !is_running(*child))
                return failure(texts::backend_changed_restart);
            // A second take for the same pid and port finds the ticket already exchanged out, so
            // it gets ticket_already_tried.
            if (!ticket)
                return failure(texts::ticket_already_tried);
            // A take whose now equals ticket_expires_at is already expired, and the ticket is
            // dropped all the same.
            if (now >= info->ticket_expires_at)
                return failure(texts::ticket_expired);
            return std::move(*ticket);
        });
        if (inner.is_error())
            return failure(texts::pairing_unverifiable);
        return inner.release_value();
    });
    if (taken.is_error())
        return failure(texts::backend_unverifiable);
    return taken.release_value();
}

void Backend::discard_pairing_ticket(std::uint32_t pid, std::uint16_t port)
{
    (void)m_info.with([&](InfoSlot& info) {
        if (info && info->pid == pid && info->port == port)
            info->pairing_ticket.reset();
    });
}

bool Backend::is_same_home_running(std::uint32_t pid, std::uint16_t port)
{
    auto same = m_child.with([&](ChildSlot& child) {
        if (!child)
            return false;
        auto recorded = m_info.with([&](InfoSlot& info) {
            return info && pid == info->pid && pid == static_cast<std::uint32_t>(child->pid()) && port == info->port
                && is_running(*child);
        });
        return !recorded.is_error() && recorded.value();
    });
    return !same.is_error() && same.value();
}

std::optional<support::ExitStatus> Backend::recorded_home_exit(std::uint32_t pid, std::uint16_t port)
{
    auto exit = m_child.with([&](ChildSlot& child) -> std::optional<support::ExitStatus> {
        // The slot's child is checked first, so a stopped or replaced child gives no status even
        // when the record still matches.
        if (!child || pid != static_cast<std::uint32_t>(child->pid()))
            return std::nullopt;
        auto recorded = m_info.with([&](InfoSlot& info) { return info && pid == info->pid && port == info->port; });
        if (recorded.is_error() || !recorded.value())
            return std::nullopt;
        auto status = child->try_wait();
        return status.is_error() ? std::nullopt : status.value();
    });
    return exit.is_error() ? std::nullopt : exit.value();
}

void Backend::watch_home_exit(std::uint32_t pid, std::uint16_t port, std::chrono::milliseconds interval,
    std::function<void(support::ExitStatus)> on_exit)
{
    std::jthread watch([this, pid, port, interval, on_exit = std::move(on_exit)](std::stop_token stop) {
        // The local mutex and condition variable only let the thread sleep for interval and wake
        // early on a stop request. Because the predicate is always false, only the timeout or the
        // stop ends each wait.
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        for (;;) {
            (void)woken.wait_for(lock, stop, interval, [] { return false; });
            if (stop.stop_requested())
                return;
            if (auto exit = recorded_home_exit(pid, port)) {
                on_exit(*exit);
                return;
            }
            // Ends without a report when the child is neither running as recorded nor exited as
            // recorded. The second exit check catches a child that ended between the first two
            // checks, so that exit is not taken for a replacement.
            if (!is_same_home_running(pid, port) && !recorded_home_exit(pid, port))
                return;
        }
    });
    std::lock_guard lock(m_watch_mutex);
    m_watch = std::move(watch); // stops and joins the older watch
}

void Backend::stop_watching()
{
    // Moving the thread out under the lock leaves m_watch empty. This local jthread then requests
    // stop and joins when it leaves scope at the end of the function.
    std::jthread ending;
    {
        std::lock_guard lock(m_watch_mutex);
        ending = std::move(m_watch);
    }
    // Joined outside the lock: a watch that ends meanwhile takes no lock of ours.
}

void Backend::stop_home()
{
    // The child's lock stays held while the child is killed and reaped, so every other call
    // waits until the old server is gone. A poisoned record is left as it is.
    (void)m_child.with([&](ChildSlot& child_slot) {
        (void)m_info.with([](InfoSlot& info) { info.reset(); });
        auto child = std::exchange(child_slot, std::nullopt);
        if (child)
            kill_and_reap_child(*child);
    });
}

void Backend::break_slot_for_testing(Slot slot)
{
    // Throwing inside with() makes the slot's holder fail, which poisons the slot. The catch right
    // after swallows the exception, leaving only the poisoned slot behind.
    auto poison = [](auto&) { throw std::runtime_error("slot broken for a test"); };
    try {
        if (slot == Slot::Child)
            (void)m_child.with(poison);
        else
            (void)m_info.with(poison);
    } catch (std::runtime_error const&) {
    }
}

}
