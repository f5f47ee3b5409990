#pragma once

#include "support/app_dirs.h"
#include "support/result.h"

#include <atomic>
#include <functional>
#include <string>

namespace platform {
class Platform;
}

namespace reach {

// What publishing on the tailnet uses of the local home and the application around it. `main`
// fills in every member; all of it lives as long as the process, and reach only borrows it.
// Each member may be used from any thread.
struct LocalHome {
    platform::Platform& platform;
    // The local home's phase word ("running" while it serves).
    std::function<std::string()> phase;
    // Asks a running change to end (the page's stop); a change clears it when it begins.
    std::atomic<bool>& stop;
    // The configuration and data folders of the running identifier.
    std::function<Result<support::AppDirs>()> app_dirs;
    // Asks for a restart of the local home, so it learns its new public address: called when a
    // change begins, it answers the restart, which a stop, hold or erase of the home after that
    // moment cancels. Running the restart blocks for the whole start; never on the main thread.
    std::function<std::function<Result<void>()>()> ask_restart;
};

}
