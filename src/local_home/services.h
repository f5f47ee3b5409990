#pragma once

#include "backend/backend_start.h"
#include "local_home/hooks.h"
#include "local_home/lifecycle_clock.h"
#include "local_home/runtime_program.h"
#include "local_home/state.h"
#include "support/app_dirs.h"
#include "support/result.h"

#include <chrono>
#include <filesystem>
#include <functional>

namespace platform {
class Platform;
}
namespace backend {
class Backend;
}
namespace config {
class AppContext;
}

namespace local_home {

struct Services;
// The real start of the local home (home_lifecycle.h).
void spawn_connect_worker(Services&, StartRequest request);

// The states and facilities the local home works with, which the desktop client's host borrows
// too. All of it lives as long as the process; whoever uses it only borrows it.
struct Services {
    platform::Platform& platform;
    State& state;
    backend::Backend& backend;
    config::AppContext const& app;
    // The configuration and data folders of the running identifier.
    std::function<Result<support::AppDirs>()> app_dirs;
    Hooks hooks;
    // The resource folder (runtime/ and web/ inside).
    std::function<Result<std::filesystem::path>()> resources_dir = {};
    // The limits of a start of the local home and how often a started one is looked at.
    backend::StartLimits start_limits = {};
    std::chrono::milliseconds home_watch_interval { 1000 };
    // The wall clock and the sleep of the hold timer, the status and erase; tests replace both.
    LifecycleClock clock = {};
    // The time limits of the restore and move programs; tests shrink them.
    RuntimeProgramLimits program_limits = {};
    // How a start of the local home is asked for (request_start): the connect flow on a
    // worker. Tests that count the starts asked for put their own here.
    std::function<void(Services&, StartRequest request)> starter = spawn_connect_worker;
};

}
