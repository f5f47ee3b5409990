#pragma once

#include "commands/busy_flags.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace local_home {

// A start of the local home as it was asked for (State::start_request): the count of
// stops, holds and erases at that moment.
struct StartRequest {
    std::uint64_t home_stops = 0;
};

// The local home's phase, its lifecycle's locks and counts, and the flags that keep
// installation, tailnet publication, restores, moves and backups to one run at a time (the busy
// flags are the dispatcher's too). Nothing is saved; it all starts empty and false. Safe on any
// thread: the phase has its own mutex, held only for one read or replacement, and the flags are
// sequentially consistent; the lifecycle's locks have their order in home_lifecycle.h.
class State : public commands::BusyFlags {
public:
    State() = default;
    State(State const&) = delete;
    State& operator=(State const&) = delete;

    // The phase word; reads "off" while empty. The failure text says why the last start failed;
    // it is kept only with the phase "failing" and replaced with every phase.
    void set_phase(std::string phase, std::string failure = {});
    std::string phase() const;

    // The phase and its failure text read together for a status object, with a number that
    // grows with every such read. Phases are stored under the same lock, so a status with a
    // greater number never shows an older phase: a page that receives statuses in another order
    // than they were made (an answer overtaken by an event) keeps the newest.
    struct PhaseReading {
        std::string phase;
        std::string failure;
        std::uint64_t sequence = 0;
    };
    PhaseReading read_phase_for_status();

    std::atomic<bool> reach_stop { false };
    // A move-in or move-out worker runs; a second one is refused.
    std::atomic<bool> move_busy { false };
    // A backup runs, from its first step to its last; a second one is refused.
    std::atomic<bool> backup_busy { false };

    bool reach_stop_requested() const { return reach_stop.load(); }

    // The tailnet's last answer for the status (down or not) and whether a question is out.
    std::atomic<bool> tailnet_down { false };
    std::atomic<bool> tailnet_check_busy { false };

    // The local home's lifecycle, whose rules and lock order home_lifecycle.h states. The gate
    // lets one start of the local home run at a time and guards no data.
    std::mutex connection_gate;
    // Held across a stop's count, kill and phase, the exit's begin_exit and a start's checks.
    std::mutex lifecycle_mutex;

    // Taken by whoever asks for a start, when they ask: a stop, hold or erase counted after it
    // (or the exit) drops that start (home_lifecycle.h).
    StartRequest start_request() const { return StartRequest { m_home_stops.load() }; }
    bool stopped_since(StartRequest request) const
    {
        return m_exiting.load() || m_home_stops.load() != request.home_stops;
    }
    // With lifecycle_mutex held.
    void count_home_stop() { m_home_stops.fetch_add(1); }

    // The application has begun to exit: from here on nothing is told to the windows, whose
    // loop has ended, and no start of the local home goes on. With lifecycle_mutex held.
    void begin_exit() { m_exiting.store(true); }
    bool is_exiting() const { return m_exiting.load(); }

private:
    mutable std::mutex m_phase_mutex;
    std::string m_phase;
    std::string m_failure;
    std::uint64_t m_readings = 0;
    std::atomic<std::uint64_t> m_home_stops { 0 };
    std::atomic<bool> m_exiting { false };
};

}
