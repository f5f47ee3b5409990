#pragma once

#include "connector/secret_store.h"

namespace connector {

// The desktop's Secret Service (gnome-keyring and its kin) through libsecret, in the default
// collection. Items carry the attributes `service` and `account`; storing over an existing
// item replaces its secret.
class SecretServiceStore final : public SecretStore {
public:
    Result<void> store(std::string_view service, std::string_view account, std::string_view secret) override;
    Result<std::optional<std::string>> lookup(std::string_view service, std::string_view account) override;
    Result<void> remove(std::string_view service, std::string_view account) override;
};

}
