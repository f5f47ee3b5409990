#pragma once

#include "support/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace connector {

// Whether a keychain call may ask the person (to unlock a keyring, or to make the first one) and
// wait for the answer. Only what the person started may: a call that runs on its own fails where
// it would have to ask. A call that may must not run under a lock that others wait on.
enum class KeychainPrompt : std::uint8_t { Never, Allowed };

// The keychain: items addressed by service and account. Error texts are the caller's; only
// `detail` and `code` are read here. Safe to call from any thread; each call may block on the
// store, for a bounded time (longer while the person answers a prompt that the call allows).
//
// A call that fails with ErrorCode::TimedOut (its time limit passed) or ErrorCode::Cancelled (the
// store was shut down) has an unknown outcome: the store gave up waiting, but the service may
// still complete what was asked, so a store may leave the item after all. Any other failure is
// the service's answer.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // Adds the item, or replaces the secret of the item with the same service and account.
    virtual Result<void> store(
        std::string_view service, std::string_view account, std::string_view secret, KeychainPrompt)
        = 0;
    // The item's secret bytes, or none when there is no such item. A locked item is an error
    // unless the person unlocks it.
    virtual Result<std::optional<std::string>> lookup(
        std::string_view service, std::string_view account, KeychainPrompt)
        = 0;
    // Removes the item. Succeeds only when no such item is left afterwards, so a missing item is
    // no error and a locked one that stays is.
    virtual Result<void> remove(std::string_view service, std::string_view account, KeychainPrompt) = 0;

    // Ends the calls under way with ErrorCode::Cancelled and fails every later one at once, so
    // that quitting never waits on the store. There is no way back.
    virtual void shut_down() = 0;
};

// Whether a keychain call that failed so may still have done what it asked (see SecretStore).
inline bool is_unknown_outcome(Error const& error)
{
    return error.code == ErrorCode::TimedOut || error.code == ErrorCode::Cancelled;
}

}
