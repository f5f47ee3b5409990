#pragma once

#include "connector/keychain_settle.h"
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
// store or the disk; none takes a lock. A keychain call may ask the person to unlock the keyring
// (or, saving, to make one) only where `prompt` allows it.
Result<std::string> read_credential(SecretStore& keychain, std::filesystem::path const& dir, CredentialKey const&,
    SecretStorage, KeychainPrompt = KeychainPrompt::Never);
// A keychain store that ends with an unknown outcome (secret_store.h) is looked at again for
// `settle`, counted from that store's end: the item found with the token is a save; a keychain
// that answers without it has the write tried once more, never prompting, and when that does not
// take either it is a refusal (ErrorCode::Failed). No answer within `settle` fails with
// ErrorCode::TimedOut, and the exit with ErrorCode::Cancelled: then the item may exist or come
// later, and a caller that gives up on the credential must see to it that the item goes.
Result<void> save_credential(SecretStore& keychain, std::filesystem::path const& dir, CredentialKey const&,
    SecretStorage, std::string_view token, KeychainPrompt = KeychainPrompt::Never, KeychainSettle const& settle = {});
// A credential that was never stored counts as deleted; one that stays (a locked keychain item)
// does not.
Result<void> delete_credential(SecretStore& keychain, std::filesystem::path const& dir, CredentialKey const&,
    SecretStorage, KeychainPrompt = KeychainPrompt::Never);

// For work that a person started and that then touches the credential under a lock: asks the
// person to unlock the keyring that holds it, if it is locked, before the caller takes the lock,
// so that the answer holds nobody up. Fails when it stays locked; the work that follows then fails
// with its own text. Private files need nothing.
Result<void> unlock_credential(SecretStore& keychain, CredentialKey const&, SecretStorage);
}
