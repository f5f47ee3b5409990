#pragma once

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

// What the desktop client's host keeps for its pages until they take it: an opened pairing
// link, an opened connect link and the welcome window's mode. Nothing is saved; every slot
// starts empty. Safe on any thread: each slot has its own mutex, held only for one read or
// replacement, so there is no lock order.
class HostState {
public:
    HostState() = default;
    HostState(HostState const&) = delete;
    HostState& operator=(HostState const&) = delete;

    // A newer value replaces one nobody took; taking leaves the slot empty.
    void store_pair_link(PairLink link);
    std::optional<PairLink> take_pending_pair_link();

    void store_pending_link(std::string link);
    std::optional<std::string> take_pending_link();

    void set_welcome_mode(std::string mode);
    std::optional<std::string> take_welcome_mode();

private:
    mutable std::mutex m_pair_link_mutex;
    std::optional<PairLink> m_pending_pair_link;
    mutable std::mutex m_welcome_mode_mutex;
    std::optional<std::string> m_welcome_mode;
    mutable std::mutex m_pending_link_mutex;
    std::optional<std::string> m_pending_link;
};

}
