#include "connector/keychain_settle.h"

#include <algorithm>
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
        // Looked at until the limit: a keyring that answers just before it is still seen.
        auto const now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return SettledStore::Unknown;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(settle.pause, deadline - now));
    }
}

}
