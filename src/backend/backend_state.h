#pragma once

#include "support/locked.h"
#include "support/process.h"
#include "support/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace backend {

inline constexpr std::chrono::seconds pairing_ticket_lifetime { 60 };

// The start record of the local home that this application runs.
struct HomeInfo {
    std::optional<std::string> pairing_ticket; // absent once taken or discarded
    std::chrono::steady_clock::time_point ticket_expires_at;
    std::uint32_t pid = 0;
    std::uint16_t port = 0;
};

// Made right after the spawn, so the wait for health already counts against the ticket's life.
HomeInfo new_home_info(std::uint32_t pid, std::uint16_t port, std::string ticket,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now(),
    std::chrono::seconds lifetime = pairing_ticket_lifetime);

// The managed state that owns the local home's child process and its start record, each in
// its own slot under its own lock; `child` is always locked before `info`. A record counts only
// while the child in the slot runs and has the record's pid. A slot whose holder failed is
// poisoned and then answers with the fixed texts. Safe from any thread; stop_home holds
// the child's lock while it kills and reaps, so every other call waits for the reaping.
class Backend {
public:
    Backend() = default;
    Backend(Backend const&) = delete;
    Backend& operator=(Backend const&) = delete;

    // Takes over a child that passed the start sequence. Refused (and the child killed and
    // reaped) when a child, even an exited one, is still recorded or the pids differ.
    Result<void> record_started_home(support::Child child, HomeInfo info);

    std::optional<std::uint16_t> running_home_port();
    std::optional<std::pair<std::uint32_t, std::uint16_t>> home_with_pairing_ticket();

    // Hands the ticket out at most once; every failure after the record was found drops it.
    // Expired at exactly `ticket_expires_at`.
    Result<std::string> take_pairing_ticket(std::uint32_t pid, std::uint16_t port,
        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    void discard_pairing_ticket(std::uint32_t pid, std::uint16_t port);
    bool is_same_home_running(std::uint32_t pid, std::uint16_t port);

    // How the recorded child with this pid and port ended on its own: none while it runs or once
    // it is no longer the recorded one (stopped or replaced). The record stays as it is.
    std::optional<support::ExitStatus> recorded_home_exit(std::uint32_t pid, std::uint16_t port);

    // Watches the recorded child with this pid and port on a thread of its own, asking every
    // `interval`: when it ends on its own, `on_exit` gets its status (on that thread) once. The
    // watch ends silently once the child is no longer the recorded one; a newer watch replaces
    // an older one. Any thread, but not from inside `on_exit`.
    void watch_home_exit(std::uint32_t pid, std::uint16_t port, std::chrono::milliseconds interval,
        std::function<void(support::ExitStatus)> on_exit);

    // Ends the watch and waits for it, so nothing it calls runs after this returns (the states
    // `on_exit` reaches may go next). Any thread, but not from inside `on_exit`.
    void stop_watching();

    // Forgets the record and kills and reaps the child. Never fails.
    void stop_home();

    // Marks a slot as if its holder had failed, so tests reach the broken-lock answers.
    enum class Slot { Child, Info };
    void break_slot_for_testing(Slot slot);

private:
    support::Locked<std::optional<support::Child>> m_child;
    support::Locked<std::optional<HomeInfo>> m_info;
    std::mutex m_watch_mutex;
    std::jthread m_watch; // last: stopped and joined before the slots go
};

}
