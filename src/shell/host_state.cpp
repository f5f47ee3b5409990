/*
 * Holds three one-shot slots for the host's pages, each behind its own mutex: storing replaces any
 * value not yet taken, and taking hands the value over and empties the slot in the same locked
 * step.
 */
#include "shell/host_state.h"

#include <utility>

namespace shell {

namespace {

// Exchanging with nullopt under the lock makes read-and-clear one step, so two takers never both
// receive one value; an empty slot yields nullopt.
template<typename T> std::optional<T> take(std::mutex& mutex, std::optional<T>& slot)
{
    std::lock_guard lock(mutex);
    return std::exchange(slot, std::nullopt);
}

}

void HostState::store_pair_link(PairLink link)
{
    std::lock_guard lock(m_pair_link_mutex);
    m_pending_pair_link = std::move(link);
}

std::optional<PairLink> HostState::take_pending_pair_link()
{
    return take(m_pair_link_mutex, m_pending_pair_link);
}

void HostState::store_pending_link(std::string link)
{
    std::lock_guard lock(m_pending_link_mutex);
    m_pending_link = std::move(link);
}

std::optional<std::string> HostState::take_pending_link()
{
    return take(m_pending_link_mutex, m_pending_link);
}

void HostState::set_welcome_mode(std::string mode)
{
    std::lock_guard lock(m_welcome_mode_mutex);
    m_welcome_mode = std::move(mode);
}

std::optional<std::string> HostState::take_welcome_mode()
{
    return take(m_welcome_mode_mutex, m_welcome_mode);
}

}
