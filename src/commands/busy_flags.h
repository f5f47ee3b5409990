#pragma once

#include <atomic>

namespace commands {

// The flags that keep installation, tailnet publication and restores to one run at a time.
// The dispatcher takes a command's flag before its blocking part and releases it after the
// answer; the bodies read them too. Sequentially consistent, any thread; all start false.
struct BusyFlags {
    std::atomic<bool> install_busy { false };
    std::atomic<bool> install_cancel { false };
    std::atomic<bool> reach_busy { false };
    std::atomic<bool> restore_busy { false };
};

}
