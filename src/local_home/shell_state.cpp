/*
 * Guards ShellState's slots with mutexes. Each pending value has its own mutex and is handed out
 * at most once. The phase, its failure text and the reading counter share one lock.
 */
#include "local_home/shell_state.h"

#include <utility>

namespace local_home {

namespace {

// Empties the slot under the lock, so two callers racing to take it never both get the same value.
template<typename T> std::optional<T> take(std::mutex& mutex, std::optional<T>& slot)
{
    std::lock_guard lock(mutex);
    return std::exchange(slot, std::nullopt);
}

}

void ShellState::store_pair_link(PairLink link)
{
    std::lock_guard lock(m_pair_link_mutex);
    // A newer link replaces one that has not been taken yet.
    m_pending_pair_link = std::move(link);
}

std::optional<PairLink> ShellState::take_pending_pair_link()
{
    return take(m_pair_link_mutex, m_pending_pair_link);
}

void ShellState::store_pending_link(std::string link)
{
    std::lock_guard lock(m_pending_link_mutex);
    m_pending_link = std::move(link);
}

std::optional<std::string> ShellState::take_pending_link()
{
    return take(m_pending_link_mutex, m_pending_link);
}

void ShellState::set_welcome_mode(std::string mode)
{
    std::lock_guard lock(m_welcome_mode_mutex);
    m_welcome_mode = std::move(mode);
}

std::optional<std::string> ShellState::take_welcome_mode()
{
    return take(m_welcome_mode_mutex, m_welcome_mode);
}

void ShellState::set_phase(std::string phase, std::string failure)
{
    std::lock_guard lock(m_phase_mutex);
    // The failure text is kept only with the phase failing; any other phase clears it.
    m_failure = phase == "failing" ? std::move(failure) : std::string();
    m_phase = std::move(phase);
}

std::string ShellState::phase() const
{
    std::lock_guard lock(m_phase_mutex);
    return m_phase.empty() ? std::string("off") : m_phase;
}

ShellState::PhaseReading ShellState::read_phase_for_status()
{
    std::lock_guard lock(m_phase_mutex);
    // The counter grows under the phase lock, so a reading with a higher sequence never carries an
    // older phase.
    return { m_phase.empty() ? std::string("off") : m_phase, m_failure, ++m_readings };
}

}
