#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace connector {

// The start-up passes' one question to the person in a launch: whether to unlock the keyring that
// holds the credentials. The first pass that needs it asks; a pass that comes while the question
// is open waits for the answer and uses it; once the person has declined, the passes ask no more
// until the person starts something that may ask again. Any thread.
class StartupPrompt {
public:
    // Whether this pass may ask. Blocks while another pass asks, which ends within the keychain's
    // own limits (and at the exit, which ends the keychain's calls). A pass that may ask reports
    // the outcome through answered().
    bool may_ask();
    // Declined: the keyring stayed locked, whoever was asked. Otherwise a later pass may ask again,
    // should the keyring be locked once more.
    void answered(bool declined);
    // The person started a connect, which may ask even after a decline.
    void allow_again();

private:
    enum class Phase : std::uint8_t { Open, Asking, Declined };

    std::mutex m_mutex;
    std::condition_variable m_changed;
    Phase m_phase = Phase::Open;
};

}
