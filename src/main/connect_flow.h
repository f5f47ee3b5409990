#pragma once

#include "main/app_handle.h"
#include "shell/shell_state.h"
#include "support/result.h"

#include <cstdint>
#include <string_view>

// The one road by which the local home is (re)started: stop whatever home this application
// runs, start a fresh one, record it and show it logged in in the live window.
namespace app {

enum class OpenWindow {
    No,
    Yes, // point the live window at the new home through a login hand-over
};

// Runs one attempt under ConnectionGate, so attempts never overlap: a second caller waits and
// then makes its own. The later request wins: a stop, hold or erase of the home after `request`
// was taken (whoever asked for the start took it then) drops the attempt while it waits for the
// gate, or ends it under way: its child is killed, the stop's phase stays and the attempt
// answers success. The record is not asked: a start asked for after a stop starts the home
// whatever the stop recorded. Nothing changes without the packaged runtime and without
// backend.json. Every other failure after the recorded home was stopped leaves the phase
// "failing" and no new home running. Blocks for the whole start (up to the readiness limit):
// never on the main thread.
Result<void> connect_local_backend(AppHandle const&, OpenWindow, shell::StartRequest request);
// The same, asked for now.
Result<void> connect_local_backend(AppHandle const&, OpenWindow);

// The name the connect workers run under in the platform's workers; whoever takes the states
// down waits for none of them.
inline constexpr std::string_view connect_worker_name = "connect-worker";

// Starts connect_backend_worker on one of the platform's workers and returns at once; without a
// request, the start is asked for now. Any thread.
void spawn_connect_worker(AppHandle const&, shell::StartRequest request);
void spawn_connect_worker(AppHandle const&);

// The worker's body: a failure goes to standard error and into the title of the `main` window,
// unless the application has begun to exit.
void connect_backend_worker(AppHandle const&, shell::StartRequest request);

// Records a freshly started home on `port`: its address becomes the local server's `url` (and
// replaces the old one among the saved homes), the current home when no remote one is chosen,
// and the phase becomes "running". The connect flow calls it once Backend holds the home's
// child, so the phase never says "running" before the port can be found. Blocks on the disk.
Result<void> record_local_server_running(AppHandle const&, std::uint16_t port);

}
