#pragma once

#include "connector/keychain_settle.h"
#include "connector/secret_store.h"
#include "support/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The canary channel's three secrets: each lives in the keychain through the computer
// credential store, and a marker file "keychain\n" in the `desktop-rollout` folder says that it
// exists. The marker decides; the keychain is read only when it is there. Every failure is the
// credential text. All of it blocks on the disk or the keychain and takes no lock of its own; the
// keychain asks the person to unlock the keyring only where the caller's `prompt` allows it.
namespace gray_update {

inline constexpr std::string_view rollout_folder_name = "desktop-rollout";
inline constexpr std::string_view enrollment_secret = "enrollment";
inline constexpr std::string_view machine_seed_secret = "machine-seed";
inline constexpr std::string_view machine_token_secret = "machine-token";

// <config dir>/desktop-rollout/<name>, for the three names above only.
Result<std::filesystem::path> gray_secret_path(std::filesystem::path const& config_dir, std::string_view name);

// Whether the marker is there, looking at the marker and its folder without following links: a
// missing folder is "no"; a folder or marker of the wrong kind is an error.
Result<bool> gray_marker_exists(std::filesystem::path const& marker);

// The stored secret (32 to 256 letters, digits, "_" or "-"), or none when no marker is there.
// The marker must be a regular 0600 file of this user with one link holding exactly "keychain\n".
Result<std::optional<std::string>> read_gray_secret(connector::SecretStore&, std::filesystem::path const& marker,
    connector::KeychainPrompt prompt = connector::KeychainPrompt::Never);

// Writes the keychain item, then the marker when it was missing; a marker that cannot be
// written takes the fresh item away again. A write whose outcome stays unknown after `settle`
// (connector::save_credential) fails; where no marker was there, it first tries to take the item
// away, never prompting.
Result<void> store_gray_secret(connector::SecretStore&, std::filesystem::path const& marker, std::string_view secret,
    connector::KeychainPrompt prompt = connector::KeychainPrompt::Never, connector::KeychainSettle const& settle = {});

// Removes the marker, then the keychain item. A marker that cannot be removed (a missing one
// too) fails and leaves the item; the item's removal may fail silently, as an item without its
// marker counts as not stored.
Result<void> forget_gray_secret(connector::SecretStore&, std::filesystem::path const& marker,
    connector::KeychainPrompt prompt = connector::KeychainPrompt::Never);

// The keychain item, then the marker. An item that cannot be removed (a locked keyring, a
// dismissed prompt) fails and leaves the marker, so the secret still counts as stored and the
// caller can try again.
Result<void> remove_gray_secret(connector::SecretStore&, std::filesystem::path const& marker,
    connector::KeychainPrompt prompt = connector::KeychainPrompt::Never);

// The keychain item alone.
Result<void> delete_gray_credential(connector::SecretStore&, std::filesystem::path const& marker,
    connector::KeychainPrompt prompt = connector::KeychainPrompt::Never);

// True when the machine seed's marker is there, else when the machine token's is.
Result<bool> machine_credentials_present(
    std::filesystem::path const& seed_marker, std::filesystem::path const& token_marker);

}
