#pragma once

#include "connector/secret_store.h"

#include <chrono>
#include <memory>

namespace connector {

// How long the Secret Service may take. A daemon that does not answer would hold each D-Bus call
// for 25 s; every call gives up after `call_limit` instead. While a prompt that the call allows is
// shown, the person has `prompt_limit` to answer it.
struct SecretServiceLimits {
    std::chrono::milliseconds call_limit { 3000 };
    std::chrono::milliseconds prompt_limit { 120000 };
};

// The desktop's Secret Service (gnome-keyring and its kin) through libsecret, in the default
// collection. Items carry the attributes `service` and `account`; storing over an existing
// item replaces its secret. A call that is not allowed to prompt fails where the service would
// ask the person, without showing anything.
class SecretServiceStore final : public SecretStore {
public:
    explicit SecretServiceStore(SecretServiceLimits = {});
    ~SecretServiceStore() override;

    Result<void> store(
        std::string_view service, std::string_view account, std::string_view secret, KeychainPrompt) override;
    Result<std::optional<std::string>> lookup(std::string_view service, std::string_view account) override;
    Result<void> remove(std::string_view service, std::string_view account) override;
    void shut_down() override;

    struct Calls;

private:
    std::shared_ptr<Calls> m_calls;
    SecretServiceLimits m_limits;
};

}
