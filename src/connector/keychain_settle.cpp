#include "connector/keychain_settle.h"

#include <thread>

namespace connector {

SettledStore settle_store(SecretStore& keychain, std::string_view service, std::string_view account,
    std::string_view secret, KeychainSettle const& settle)
{
    auto const deadline = std::chrono::steady_clock::now() + settle.limit;
    for (;;) {
        auto found = keychain.lookup(service, account, KeychainPrompt::Never);
        if (!found.is_error())
            return found.value() == secret ? SettledStore::Stored : SettledStore::NotStored;
        if (found.error().code == ErrorCode::Cancelled)
            return SettledStore::Cancelled;
        // Any other failure (no answer again, a keyring locked meanwhile) says nothing of the item.
        if (std::chrono::steady_clock::now() + settle.pause >= deadline)
            return SettledStore::Unknown;
        std::this_thread::sleep_for(settle.pause);
    }
}

}
