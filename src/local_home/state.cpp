/*
 * Implements State's phase methods, each holding the phase mutex for one read or one replacement.
 */
#include "local_home/state.h"

#include <utility>

namespace local_home {

void State::set_phase(std::string phase, std::string failure)
{
    std::lock_guard lock(m_phase_mutex);
    m_failure = phase == "failing" ? std::move(failure) : std::string();
    m_phase = std::move(phase);
}

std::string State::phase() const
{
    std::lock_guard lock(m_phase_mutex);
    return m_phase.empty() ? std::string("off") : m_phase;
}

State::PhaseReading State::read_phase_for_status()
{
    std::lock_guard lock(m_phase_mutex);
    // Example: the counter starts at zero, so the first two readings get sequence 1 and then 2.
    return { m_phase.empty() ? std::string("off") : m_phase, m_failure, ++m_readings };
}

}
