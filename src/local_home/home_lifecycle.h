#pragma once

#include "local_home/services.h"
#include "support/result.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

// The local home's lifecycle: how its starts, stops and the exit meet.
//
// - Who starts: only connect_local_home, one attempt at a time under
//   State::connection_gate (a second caller waits for it). Whoever asks for a start (start-up,
//   the menu, a restart, local_server_start, choosing this computer's home, the model settings
//   window, the end of a hold, the installation, a reach change, work that stopped the home and
//   is done) takes a StartRequest when they ask and hands it on.
// - A later request wins: a stop, hold or erase counts itself (State::count_home_stop) under
//   lifecycle_mutex, kills the home and says its phase; a stop or hold writes its record under the
//   same lock, so a start that records its home (and so ends any hold) never falls in between. A
//   start whose request is older is dropped while it waits for the gate, or ended under way: its
//   child is killed, the stop's phase stays and the start answers success. A start asked for
//   after a stop runs whatever the stop recorded.
// - Work that stops the home and then changes its folder (erase, restore, backup, move) takes
//   the gate without waiting (hold_lifecycle_exclusion), is refused while a start holds it and
//   keeps it until the folder is settled; where the home is to run again, it then asks for a start
//   with the request of right after its own stop, which a stop meanwhile wins over.
// - Lock order: connection_gate, lifecycle_mutex, a record's lock (update_local_state,
//   update_server_list), Backend's locks. lifecycle_mutex is never held across a wait; the gate
//   is held across the start's wait for readiness.
// - Threads: a start blocks and runs on a connect worker or the blocking pool, never on the main
//   thread; a stop runs on the thread that asks for it (a page command's on the main thread, an
//   erase, backup or restore on the pool, a move on its worker); the exit watch (Backend's thread)
//   says "failing" when a started home ends on its own; phases reach the windows from any thread.
// - The exit (the run's last event, on the main thread) is the last stop: begin_exit under
//   lifecycle_mutex ends every start under way and every later one and tells the windows
//   nothing more; then the connectors, the exit watch and the home stop, and the blocking pool
//   and the workers are waited for within one limit.
namespace local_home {

enum class OpenWindow {
    No,
    Yes, // point the live window at the new home through a login hand-over
};

// Stops whatever home this application runs, starts a fresh one, records it and, with
// OpenWindow::Yes, shows it logged in in the live window; a start dropped or ended by a later stop
// answers success. Nothing changes without the packaged runtime and without backend.json. Every
// other failure after the recorded home was stopped leaves the phase "failing" and no new home
// running. Blocks for the whole start (up to the readiness limit): never on the main thread.
Result<void> connect_local_home(Services&, OpenWindow, StartRequest request);
// The same, asked for now.
Result<void> connect_local_home(Services&, OpenWindow);

// Records a freshly started home on `port`: its address becomes the `url` of the local home's
// record (and replaces the old one among the saved homes), the current home when no remote one is chosen,
// a recorded hold is over, and the phase becomes "running"; a recorded public address is published
// again for the new port. A failure leaves the hold as it was. The start calls it under
// lifecycle_mutex once Backend holds the home's child, so the phase never says "running" before the
// port can be found, and a stop or hold, which writes its record under the same lock, either comes
// before (and the start ends) or after (and its hold stands). Blocks on the disk.
Result<void> record_local_home_running(Services&, std::uint16_t port);

// The name the connect workers run under in the platform's workers; whoever takes the states
// down waits for none of them.
inline constexpr std::string_view connect_worker_name = "connect-worker";

// How the local home and the host ask for a start: through Services::starter, which is
// spawn_connect_worker unless a test counts the starts instead. Without a request, the start is
// asked for now. Returns at once; any thread.
void request_start(Services&, StartRequest request);
void request_start(Services&);

// Runs connect_local_home_worker on one of the platform's workers and returns at once. Any thread.
void spawn_connect_worker(Services&, StartRequest request);

// The worker's body: connect_local_home with the live window. A failure goes to standard
// error and into the title of the `main` window, unless the application has begun to exit.
void connect_local_home_worker(Services&, StartRequest request);

// Stops the local home this application runs, ends a start of it still under way or waiting
// for the gate, and says so: phase "stopped". Answers the start request of right after the stop,
// for work that stops the home and starts it again once it is done. Any thread.
StartRequest stop_local_home(Services&);
// The same after `record` has written what the stop records (a hold, or that the home is not to
// run), both under lifecycle_mutex, so no start records its home in between; a record that cannot
// be saved stops nothing and is the answer. `record` blocks on the disk and takes only a record's
// lock. Any thread.
Result<StartRequest> stop_local_home(Services&, std::function<Result<void>()> const& record);

// The exit's step of the lifecycle, its last stop: under lifecycle_mutex, a start under way ends,
// one asked for later never begins, and nothing reports to the windows any more. The caller then
// stops the home. Main thread, at the run's end.
void begin_local_home_exit(Services&);

// The gate taken without waiting, for work that stops the home and then changes its folder, to
// be kept until that work is done; the busy text when a start holds it. Any thread.
Result<std::unique_lock<std::mutex>> hold_lifecycle_exclusion(Services&);

}
