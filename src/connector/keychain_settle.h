#pragma once

#include "connector/secret_store.h"

#include <chrono>
#include <cstdint>
#include <string_view>

namespace connector {

// How long a store that ended with an unknown outcome is looked at again: lookups `pause` apart
// until one answers, or until `limit` has passed since the first began (a lookup begun before
// then still gets its own time).
struct KeychainSettle {
    std::chrono::milliseconds limit { 10000 };
    std::chrono::milliseconds pause { 250 };
};

// What the looks after such a store found.
enum class SettledStore : std::uint8_t {
    Stored, // the item holds the secret that was written
    NotStored, // the keychain answered, and not with that secret: the write did not take
    Unknown, // no answer within the limit
    Cancelled, // the keychain was shut down meanwhile
};

// After a store of `secret` under service and account that failed with ErrorCode::TimedOut:
// looks the item up again, never prompting, until a lookup answers. The Secret Service answers
// the calls of one process in the order they were sent over its one session-bus connection, so
// a lookup answered after the store's request went out sees what that request did. Blocks up to
// the limit and one lookup's own time limit; any thread.
SettledStore settle_store(SecretStore&, std::string_view service, std::string_view account, std::string_view secret,
    KeychainSettle const& = {});

}
