#pragma once

#include "commands/busy_flags.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace shell {

// A pairing link waiting for the connected-computers page: the home's https origin (a port
// only when it is not 443) and the 12-character pairing code (A-Z, 2-7).
struct PairLink {
    std::string server;
    std::string code;

    bool operator==(PairLink const&) const = default;
};

// What one event or command leaves for a later one, the local server's phase and the flags
// that keep installation, tailnet publication and restores to one run at a time (the busy
// flags are the dispatcher's too). Nothing is saved; it all starts empty and false. Safe on any
// thread: each slot has its own mutex, held only for one read or replacement, so there is no
// lock order; the flags are sequentially consistent.
class ShellState : public commands::BusyFlags {
public:
    ShellState() = default;
    ShellState(ShellState const&) = delete;
    ShellState& operator=(ShellState const&) = delete;

    // A newer value replaces one nobody took; taking leaves the slot empty.
    void store_pair_link(PairLink link);
    std::optional<PairLink> take_pending_pair_link();

    void store_pending_link(std::string link);
    std::optional<std::string> take_pending_link();

    void set_welcome_mode(std::string mode);
    std::optional<std::string> take_welcome_mode();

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

    bool reach_stop_requested() const { return reach_stop.load(); }

    // The tailnet's last answer for the status (down or not) and whether a question is out.
    std::atomic<bool> tailnet_down { false };
    std::atomic<bool> tailnet_check_busy { false };

    // The one exception to the slots above: a stop of the local home holds this lock across
    // counting itself in `home_stops`, the kill and its phase, and the connect flow holds it
    // while it decides from the record, sets its phases and records a started home. A start
    // gives up once the count moved past what it saw when it decided. Taken after
    // ConnectionGate, before the record's and Backend's locks; never held across a wait.
    std::mutex lifecycle_mutex;
    std::atomic<std::uint64_t> home_stops { 0 };

private:
    mutable std::mutex m_pair_link_mutex;
    std::optional<PairLink> m_pending_pair_link;
    mutable std::mutex m_phase_mutex;
    std::string m_phase;
    std::string m_failure;
    std::uint64_t m_readings = 0;
    mutable std::mutex m_welcome_mode_mutex;
    std::optional<std::string> m_welcome_mode;
    mutable std::mutex m_pending_link_mutex;
    std::optional<std::string> m_pending_link;
};

}
