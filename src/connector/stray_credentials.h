#pragma once

#include "connector/credentials.h"
#include "connector/registration.h"
#include "connector/secret_store.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The keychain items of computer credentials that a pairing gave up on without knowing whether
// they exist: a save with an unknown outcome, or a removal that failed once a later step had
// failed. Such an item names no registration, so nothing else would ever take it away. Their
// accounts wait in <connections folder>/stray-credentials.json (a JSON array of accounts) until
// the connector's start-up pass removes the items. Only computer credentials go there: their
// accounts are new for every attempt, so no later credential can share one. Callers hold
// config_lock, which orders the changes of the file. Everything blocks on the disk.
namespace connector {

inline constexpr std::string_view stray_credentials_file = "stray-credentials.json";
inline constexpr std::size_t max_stray_credentials = 64;

// The listed accounts. A missing file lists none; so does one that cannot be read or is not such
// a list (too long, damaged, a name that is no account), which is said on standard error.
std::vector<std::string> load_stray_credentials(std::filesystem::path const& dir);

// Adds the credential's account, once. A list that is full or cannot be written leaves the item
// behind, which is said on standard error.
void list_stray_credential(std::filesystem::path const& dir, CredentialKey const&);

// Takes the listed items away, never prompting: an account that a registration of `registrations`
// names (keychain storage, same account) only leaves the list; any other leaves it once its
// item is removed. A removal that fails leaves the account for the next sweep, and one without an
// answer (or the exit) ends this sweep, so a keychain that does not answer holds it for one call
// limit only. Blocks on the keychain too.
void sweep_stray_credentials(
    SecretStore& keychain, std::filesystem::path const& dir, std::vector<Registration> const& registrations);

}
