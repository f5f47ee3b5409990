#pragma once

#include "support/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace connector {

// The keychain: items addressed by service and account. Error texts are the caller's; only
// `detail` is read here. Safe to call from any thread; each call may block on the store.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // Adds the item, or replaces the secret of the item with the same service and account.
    virtual Result<void> store(std::string_view service, std::string_view account, std::string_view secret) = 0;
    // The item's secret bytes, or none when there is no such item.
    virtual Result<std::optional<std::string>> lookup(std::string_view service, std::string_view account) = 0;
    // Removes the item; a missing item is no error.
    virtual Result<void> remove(std::string_view service, std::string_view account) = 0;
};

}
