#pragma once

#include "connector/connector_process.h"
#include "connector/connector_timings.h"
#include "connector/registration.h"
#include "connector/startup_prompt.h"
#include "support/locked.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace connector {

enum class ShareState : std::uint8_t {
    Idle,
    Starting,
    StartingWithControl,
    Sharing,
    SharingWithControl,
    Controlling,
    Stopping,
    Unavailable,
};

std::string_view share_state_name(ShareState);

// One share of a connection; there is a share only while `generation` is set.
struct ShareSlot {
    std::optional<std::string> generation;
    ShareState state = ShareState::Idle;
};

// The connection of one registration in this process: its shown status, its shares, which child
// run it belongs to and, while it runs, that child.
struct Connection {
    std::string status;
    ShareSlot browser;
    ShareSlot desktop;
    std::uint64_t sequence = 0;
    std::unique_ptr<ConnectorProcess> child;
};

struct AutoPairStatus {
    std::string state;
    std::string message;
};

// A home whose identity was checked and that waits for the user's pairing code.
struct PendingPreview {
    std::string origin;
    std::string home_instance_id;
    std::chrono::steady_clock::time_point expires_at;
    bool allow_loopback_http = false;
};

inline constexpr std::size_t max_pending_previews = 4;

struct ConnectorState {
    std::optional<Configuration> configuration;
    std::optional<AutoPairStatus> auto_pairing;
    std::map<std::string, PendingPreview> previews; // by preview identifier
    std::map<std::string, Connection> connections; // by home instance identifier, in byte order
    std::uint64_t next_sequence = 0;
};

// One registration as the computers page sees it.
struct ComputerView {
    std::string registration_id;
    std::string origin;
    std::string home_instance_id;
    std::string connector_id;
    std::string name;
    std::string state;
    SecretStorage secret_storage = SecretStorage::Keychain;
    bool enabled = true;
    bool capabilities_ready = false;
    std::optional<ShareState> browser_share;
    std::optional<ShareState> desktop_share;
};

// The connector's one managed state, alive for the whole process. Lock order: `config_lock`
// before `state`; the state lock is held only briefly, except while the configuration is first
// loaded, during a revocation and at exit. Supervisors keep it alive through shared ownership.
class ConnectorManager : public std::enable_shared_from_this<ConnectorManager> {
public:
    explicit ConnectorManager(ConnectorTimings timings = {})
        : m_timings(timings)
    {
    }
    ConnectorManager(ConnectorManager const&) = delete;
    ConnectorManager& operator=(ConnectorManager const&) = delete;

    support::Locked<ConnectorState>& state() { return m_state; }
    // Serialises every operation that changes the configuration or starts connectors.
    support::Locked<std::monostate>& config_lock() { return m_config_lock; }

    bool is_exiting() const { return m_exiting.load(std::memory_order_acquire); }
    void set_exiting() { m_exiting.store(true, std::memory_order_release); }

    ConnectorTimings const& timings() const { return m_timings; }

    // The start-up passes' question to the person, once per launch. Taken holding no lock.
    StartupPrompt& startup_prompt() { return m_startup_prompt; }

private:
    support::Locked<ConnectorState> m_state;
    support::Locked<std::monostate> m_config_lock;
    std::atomic<bool> m_exiting { false };
    ConnectorTimings m_timings;
    StartupPrompt m_startup_prompt;
};

// The registrations with their connection states, in file order, and the auto-pairing outcome.
// Does not load the configuration.
Result<std::pair<std::vector<ComputerView>, std::optional<AutoPairStatus>>> snapshot_computers(ConnectorManager&);

}
