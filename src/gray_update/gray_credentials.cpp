/*
 * Keeps each canary secret as a keychain item, reached through the connector credential store,
 * with a marker file beside it that stands for the item's presence. Readers first call
 * gray_marker_exists, which lstat-checks the folder and the marker. They then open and fstat the
 * marker to check its kind, mode, owner, links and content before the keychain is read. Writers
 * order the two halves so that a failure leaves both or neither: storing writes the item before
 * the marker, forget_gray_secret removes the marker first, and remove_gray_secret removes the item
 * first.
 */
#include "gray_update/gray_credentials.h"

#include "connector/credentials.h"
#include "gray_update/rollout_rules.h"
#include "gray_update/texts.h"
#include "support/fd_io.h"
#include "support/private_storage.h"
#include "support/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gray_update {

namespace {

// These are the exact bytes a marker must hold. store_gray_secret writes them, and
// read_gray_secret compares the whole content against them.
constexpr std::string_view marker_content = "keychain\n";
// Both the fstat size check and the read are capped at this many bytes, so an oversized marker is
// refused before it is read.
constexpr std::size_t marker_size_limit = 4096;
constexpr std::string_view zero_id = "00000000000000000000000000000000";

Error credentials_error(std::string detail)
{
    return Error::make(ErrorCode::Failed, std::string(texts::credentials_unusable), std::move(detail));
}

// The credential store's key of the secret a marker stands for.
Result<connector::CredentialKey> gray_credential_location(std::filesystem::path const& marker)
{
    // Only the marker's file name chooses the key, not its folder. The three secret names differ
    // only in the last character of the connector id, and any other name fails before the store is
    // touched.
    auto name = marker.filename().string();
    std::string connector_id(zero_id);
    if (name == enrollment_secret)
        connector_id.back() = '0';
    else if (name == machine_seed_secret)
        connector_id.back() = '1';
    else if (name == machine_token_secret)
        connector_id.back() = '2';
    else
        return credentials_error("no canary secret is named " + name);
    return connector::CredentialKey { std::string(zero_id), connector_id };
}

Result<std::string> read_gray_credential(
    connector::SecretStore& keychain, std::filesystem::path const& marker, connector::KeychainPrompt prompt)
{
    auto key = TRY(gray_credential_location(marker));
    auto value
        = connector::read_credential(keychain, marker.parent_path(), key, connector::SecretStorage::Keychain, prompt);
    if (value.is_error())
        return credentials_error("keychain: " + value.error().detail);
    return value.release_value();
}

// Fails with the credential store's own error, whose code says whether the item may exist.
Result<void> write_gray_credential(connector::SecretStore& keychain, std::filesystem::path const& marker,
    std::string_view secret, connector::KeychainPrompt prompt, connector::KeychainSettle const& settle)
{
    auto key = TRY(gray_credential_location(marker));
    return connector::save_credential(
        keychain, marker.parent_path(), key, connector::SecretStorage::Keychain, secret, prompt, settle);
}

Result<void> remove_marker(std::filesystem::path const& marker)
{
    // A missing marker fails here too, since unlink then sets ENOENT; errno goes into the detail
    // as a number.
    if (::unlink(marker.c_str()) != 0)
        return credentials_error("unlink " + marker.string() + ": " + std::to_string(errno));
    return {};
}

}

Result<std::filesystem::path> gray_secret_path(std::filesystem::path const& config_dir, std::string_view name)
{
    // The name is checked so that no other file in the folder can be addressed as a secret. For
    // example, "machine-seed" gives <config dir>/desktop-rollout/machine-seed.
    if (name != enrollment_secret && name != machine_seed_secret && name != machine_token_secret)
        return credentials_error("no canary secret is named " + std::string(name));
    return config_dir / rollout_folder_name / name;
}

Result<bool> gray_marker_exists(std::filesystem::path const& marker)
{
    auto parent = marker.parent_path();
    // A bare name such as "enrollment" has an empty parent and fails here, instead of being looked
    // up in the working directory.
    if (parent.empty() || !marker.has_filename())
        return credentials_error("marker without a folder: " + marker.string());
    struct stat info { };
    // lstat does not follow links, so a link in place of the folder or the marker is seen as a
    // link and refused by the kind checks below.
    if (::lstat(parent.c_str(), &info) != 0) {
        // A missing folder, or a missing ancestor of it, means nothing was ever stored, not an
        // error.
        if (errno == ENOENT)
            return false;
        return credentials_error("lstat " + parent.string());
    }
    if (!S_ISDIR(info.st_mode))
        return credentials_error("not a folder: " + parent.string());
    if (::lstat(marker.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return false;
        return credentials_error("lstat " + marker.string());
    }
    if (!S_ISREG(info.st_mode))
        return credentials_error("marker is not a regular file: " + marker.string());
    return true;
}

Result<std::optional<std::string>> read_gray_secret(
    connector::SecretStore& keychain, std::filesystem::path const& marker, connector::KeychainPrompt prompt)
{
    // No marker means no secret: the answer is an empty optional, and the keychain is not asked.
    if (!TRY(gray_marker_exists(marker)))
        return std::optional<std::string> {};
    // O_NONBLOCK: a FIFO in the marker's place must fail the check below, not hold the open.
    UniqueFd fd(::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return credentials_error("open " + marker.string());
    struct stat info { };
    // These checks run on the file actually opened, so a marker swapped after the lstat is still
    // judged. For example, a 0644 file, or one with a second hard link (st_nlink 2), fails.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 0777) != 0600 || info.st_nlink != 1
        || info.st_uid != ::geteuid() || info.st_size > static_cast<off_t>(marker_size_limit))
        return credentials_error("marker kind, mode, links, owner or size: " + marker.string());
    auto content = support::read_all(fd.get(), marker_size_limit);
    if (content.is_error())
        return credentials_error(marker.string() + ": " + content.error().detail);
    // The content must match exactly; "keychain" without its newline fails.
    if (content.value() != marker_content)
        return credentials_error("marker content: " + marker.string());
    auto secret = TRY(read_gray_credential(keychain, marker, prompt));
    // The keychain's value must meet the token rule before it is returned, so a corrupt item fails
    // instead of being used.
    if (!is_valid_rollout_token(secret))
        return credentials_error("stored secret breaks the token rule");
    return std::optional<std::string>(std::move(secret));
}

Result<void> store_gray_secret(connector::SecretStore& keychain, std::filesystem::path const& marker,
    std::string_view secret, connector::KeychainPrompt prompt, connector::KeychainSettle const& settle)
{
    // Whether the marker was there is taken before writing. It decides both the clean-up on
    // failure and whether a marker is written afterwards.
    bool const existed = TRY(gray_marker_exists(marker));
    if (auto written = write_gray_credential(keychain, marker, secret, prompt, settle); written.is_error()) {
        // An item of unknown state without a marker would be nobody's: it goes, if the keychain
        // lets it. With a marker it is the secret's item either way.
        if (!existed && connector::is_unknown_outcome(written.error()))
            (void)delete_gray_credential(keychain, marker);
        return credentials_error("keychain: " + written.error().detail);
    }
    // An existing marker already covers the rewritten item, so only the item is replaced.
    if (existed)
        return {};
    // The marker is written only after the item is saved. If the marker cannot be written, the
    // fresh item is deleted without prompting, and the result of that deletion is ignored.
    if (auto written = support::write_private_atomic(marker, marker_content); written.is_error()) {
        (void)delete_gray_credential(keychain, marker);
        return credentials_error("marker: " + written.error().detail);
    }
    return {};
}

Result<void> forget_gray_secret(
    connector::SecretStore& keychain, std::filesystem::path const& marker, connector::KeychainPrompt prompt)
{
    // The name is checked first, so a wrongly named marker fails before anything is unlinked.
    TRY(gray_credential_location(marker));
    // The marker goes first. Once it is unlinked the secret counts as not stored, so a failed item
    // removal below only leaves an item nothing points to.
    TRY(remove_marker(marker));
    (void)delete_gray_credential(keychain, marker, prompt);
    return {};
}

Result<void> remove_gray_secret(
    connector::SecretStore& keychain, std::filesystem::path const& marker, connector::KeychainPrompt prompt)
{
    // This is the opposite order to forget_gray_secret: the marker stays until the item is gone.
    TRY(delete_gray_credential(keychain, marker, prompt));
    return remove_marker(marker);
}

Result<void> delete_gray_credential(
    connector::SecretStore& keychain, std::filesystem::path const& marker, connector::KeychainPrompt prompt)
{
    auto key = TRY(gray_credential_location(marker));
    auto removed
        = connector::delete_credential(keychain, marker.parent_path(), key, connector::SecretStorage::Keychain, prompt);
    if (removed.is_error())
        return credentials_error("keychain: " + removed.error().detail);
    return {};
}

Result<bool> machine_credentials_present(
    std::filesystem::path const& seed_marker, std::filesystem::path const& token_marker)
{
    // The token's marker is examined only when the seed's marker is absent; an error from either
    // check is returned.
    if (TRY(gray_marker_exists(seed_marker)))
        return true;
    return gray_marker_exists(token_marker);
}

}
