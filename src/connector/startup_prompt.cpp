/*
 * One mutex guards the phase and the condition variable wakes the waiters once answered() moves it
 * out of Asking, so one pass asks at a time.
 */
#include "connector/startup_prompt.h"

namespace connector {

bool StartupPrompt::may_ask()
{
    std::unique_lock lock(m_mutex);
    // After waiting, a decline counts for this pass too.
    m_changed.wait(lock, [&] { return m_phase != Phase::Asking; });
    if (m_phase == Phase::Declined)
        return false;
    m_phase = Phase::Asking;
    return true;
}

void StartupPrompt::answered(bool declined)
{
    {
        std::lock_guard lock(m_mutex);
        m_phase = declined ? Phase::Declined : Phase::Open;
    }
    m_changed.notify_all();
}

void StartupPrompt::allow_again()
{
    std::lock_guard lock(m_mutex);
    // A question still open is answered for everyone who waits on it.
    if (m_phase == Phase::Declined)
        m_phase = Phase::Open;
}

}
