#pragma once

#include "connector/secret_store.h"

#include <chrono>
#include <memory>

namespace connector {

// How long the Secret Service may take. A daemon that does not answer would hold each D-Bus call
// for 25 s; every call gives up after `call_limit` instead (ErrorCode::TimedOut: the daemon may
// still do what was sent). A call that may prompt gives the person `prompt_limit` to answer,
// counted from when it is the call's turn to ask or wait to ask.
struct SecretServiceLimits {
    std::chrono::milliseconds call_limit { 3000 };
    std::chrono::milliseconds prompt_limit { 120000 };
};

// The desktop's Secret Service (gnome-keyring and its kin) through libsecret, in the default
// collection. Items carry the attributes `service` and `account`; storing over an existing
// item replaces its secret.
//
// Prompts: a call that may not prompt fails where the keyring is locked (or missing, for a store)
// without asking the service for anything that would show one. A call that may asks the service
// to unlock (or make) the keyring and waits for the person's answer; across the process one prompt
// is shown at a time, and the others wait for their turn. A call that gives up on a prompt (its
// limit, or the exit) leaves the prompt to the person rather than dismissing it, as gnome-keyring
// ends when an unlock prompt is dismissed under it.
class SecretServiceStore final : public SecretStore {
public:
    explicit SecretServiceStore(SecretServiceLimits = {});
    ~SecretServiceStore() override;

    Result<void> store(
        std::string_view service, std::string_view account, std::string_view secret, KeychainPrompt) override;
    Result<std::optional<std::string>> lookup(
        std::string_view service, std::string_view account, KeychainPrompt) override;
    Result<void> remove(std::string_view service, std::string_view account, KeychainPrompt) override;
    void shut_down() override;

    struct Calls;

private:
    std::shared_ptr<Calls> m_calls;
    SecretServiceLimits m_limits;
};

}
