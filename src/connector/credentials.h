#pragma once

#include "connector/registration.h"
#include "connector/secret_store.h"
#include "support/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace connector {

// The keychain service of every computer credential, whatever identifier the application runs
// under.
inline constexpr std::string_view credential_service = "com.lumaq.parvel.dev.computer-connector";

// Names one credential: the home's instance identifier and this computer's connector identifier.
struct CredentialKey {
    std::string home_instance_id;
    std::string connector_id;
};

CredentialKey credential_key(Registration const&);

// 32 to 512 bytes, each printable ASCII without the space.
bool is_valid_token(std::string_view token);

// "<home>:<connector>", after both halves passed the identifier check.
Result<std::string> credential_account(CredentialKey const&);
// <dir>/com.lumaq.parvel.dev:<account>.secret
Result<std::filesystem::path> credential_file_path(std::filesystem::path const& dir, CredentialKey const&);

// `dir` is used only for private files; `keychain` only for the keychain. Each blocks on the
// store or the disk; none takes a lock. Only a save that allows it may prompt the person.
Result<std::string> read_credential(
    SecretStore& keychain, std::filesystem::path const& dir, CredentialKey const&, SecretStorage);
Result<void> save_credential(SecretStore& keychain, std::filesystem::path const& dir, CredentialKey const&,
    SecretStorage, std::string_view token, KeychainPrompt = KeychainPrompt::Never);
// A credential that was never stored counts as deleted.
Result<void> delete_credential(
    SecretStore& keychain, std::filesystem::path const& dir, CredentialKey const&, SecretStorage);

}
