/*
 * Reads, saves, deletes and unlocks a connector's secret token, kept either as a keychain item
 * through SecretStore or as a private file in a given folder. A CredentialKey becomes the account
 * "<home>:<connector>" only after both halves pass the hex identifier check. That account names
 * both the keychain item and the file, so an invalid key fails before either store is touched.
 * Every token read or saved must pass is_valid_token, and a keychain save that times out is
 * settled by looking at the item again, with at most one retry that never prompts.
 */
#include "connector/credentials.h"

#include "connector/errors.h"
#include "connector/registration_store.h"
#include "connector/texts.h"
#include "support/fd_io.h"
#include "support/identifiers.h"
#include "support/private_storage.h"
#include "support/unique_fd.h"
#include "support/utf8.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace connector {

namespace {

// This bounds keychain items, the file size and the read size, and is_valid_token pairs it with
// the lower bound of 32.
constexpr std::size_t max_token_bytes = 512;

Result<std::string> read_keychain(SecretStore& keychain, CredentialKey const& key, KeychainPrompt prompt)
{
    auto account = TRY(credential_account(key));
    auto found = keychain.lookup(credential_service, account, prompt);
    if (found.is_error())
        return fail(texts::keychain_unreadable, found.error().detail);
    if (!found.value())
        return fail(texts::keychain_unreadable, "no item for " + account);
    auto& data = *found.value();
    // These checks turn bad items away early, and read_credential then applies the stricter
    // is_valid_token to the result.
    if (data.size() < 32 || data.size() > max_token_bytes || !support::utf8::is_valid(data))
        return fail(texts::keychain_item_invalid);
    return std::move(data);
}

Result<void> save_keychain(SecretStore& keychain, CredentialKey const& key, std::string_view token,
    KeychainPrompt prompt, KeychainSettle const& settle)
{
    auto account = TRY(credential_account(key));
    // The look-again's time counts from the first store's end, however long that store waited.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool tried_again = false;
    for (;;) {
        // Only the first store may prompt, while the retry after a NotStored look runs with
        // KeychainPrompt::Never.
        auto stored = keychain.store(credential_service, account, token, tried_again ? KeychainPrompt::Never : prompt);
        if (!stored.is_error())
            return {};
        auto const& failure = stored.error();
        // A cancelled store keeps its Cancelled code, and every other failure except a timeout
        // becomes Failed.
        if (failure.code == ErrorCode::Cancelled)
            return Error::make(ErrorCode::Cancelled, std::string(texts::keychain_not_saved), failure.detail);
        if (failure.code != ErrorCode::TimedOut)
            return fail(texts::keychain_not_saved, failure.detail);
        // The deadline is set once, on the first timeout, so the retry gets no fresh limit; with a
        // 2000 ms limit and a NotStored answer after 500 ms, the retry's look has about 1500 ms
        // left.
        if (!deadline)
            deadline = std::chrono::steady_clock::now() + settle.limit;
        auto const left
            = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        // left is clamped at zero, so a deadline that has already passed gives settle_store no
        // time rather than a negative limit.
        switch (settle_store(keychain, credential_service, account, token,
            { .limit = std::max(left, std::chrono::milliseconds(0)), .pause = settle.pause })) {
        case SettledStore::Stored:
            return {};
        case SettledStore::NotStored:
            // The keychain answers, and the write never reached it before the store gave up (a slow
            // keyring, not a refusal): it is tried once more, asking nobody, while there is time.
            if (!tried_again && std::chrono::steady_clock::now() < *deadline) {
                tried_again = true;
                continue;
            }
            // Reached on a second NotStored, or when the deadline has passed; the detail keeps the
            // first store's failure text.
            return fail(texts::keychain_not_saved, failure.detail + "; a look afterwards found no such item");
        case SettledStore::Unknown:
            // Unknown keeps TimedOut, because the item may still exist or appear later.
            return Error::make(ErrorCode::TimedOut, std::string(texts::keychain_not_saved),
                failure.detail + "; looks afterwards got no answer either");
        case SettledStore::Cancelled:
            return Error::make(ErrorCode::Cancelled, std::string(texts::keychain_not_saved),
                failure.detail + "; the keychain was shut down while the item was looked at again");
        }
    }
}

Result<std::string> read_file(std::filesystem::path const& dir, CredentialKey const& key)
{
    auto path = TRY(credential_file_path(dir, key));
    // O_NONBLOCK: a FIFO in the file's place must fail the check below, not hold the open.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return fail(texts::credential_file_unreadable, "open " + path.string());
    struct stat info { };
    // fstat on the open descriptor examines the very file that was opened, whatever the path names
    // afterwards.
    if (::fstat(fd.get(), &info) != 0)
        return fail(texts::credential_file_unexaminable, "fstat " + path.string());
    // A file larger than 512 bytes is rejected here, before any read.
    if (!S_ISREG(info.st_mode) || info.st_size > static_cast<off_t>(max_token_bytes))
        return fail(texts::credential_file_invalid);
    // The mode must be exactly 0600, with no second hard link to the file.
    if ((info.st_mode & 0777) != 0600 || info.st_nlink != 1)
        return fail(texts::credential_file_permissions);
    auto bytes = support::read_all(fd.get(), max_token_bytes);
    if (bytes.is_error() && bytes.error().code == ErrorCode::InvalidData) // grew after the check
        return fail(texts::credential_file_invalid, path.string() + ": " + bytes.error().detail);
    if (bytes.is_error())
        return fail(texts::credential_file_unreadable, path.string() + ": " + bytes.error().detail);
    if (!support::utf8::is_valid(bytes.value()))
        return fail(texts::credential_file_unreadable, "not UTF-8");
    return bytes.release_value();
}

}

CredentialKey credential_key(Registration const& registration)
{
    return { registration.home_instance_id, registration.connector_id };
}

bool is_valid_token(std::string_view token)
{
    // An empty token is too short and fails here.
    if (token.size() < 32 || token.size() > max_token_bytes)
        return false;
    for (unsigned char c : token) {
        // 0x21 to 0x7e is printable ASCII without the space, so control bytes, the space and every
        // byte of a multi-byte UTF-8 sequence are rejected.
        if (c < 0x21 || c > 0x7e)
            return false;
    }
    return true;
}

Result<std::string> credential_account(CredentialKey const& key)
{
    // Both halves are checked before they are joined, because the account also becomes part of a
    // file name.
    if (!support::is_hex_id(key.home_instance_id) || !support::is_hex_id(key.connector_id))
        return Error::make(ErrorCode::InvalidData, std::string(texts::identity_invalid));
    return key.home_instance_id + ":" + key.connector_id;
}

Result<std::filesystem::path> credential_file_path(std::filesystem::path const& dir, CredentialKey const& key)
{
    auto account = TRY(credential_account(key));
    // For example, the account "ab:cd" gives the file
    // "<dir>/<development_identifier>:ab:cd.secret".
    return dir / (std::string(development_identifier) + ":" + account + ".secret");
}

Result<std::string> read_credential(SecretStore& keychain, std::filesystem::path const& dir, CredentialKey const& key,
    SecretStorage storage, KeychainPrompt prompt)
{
    auto token
        = storage == SecretStorage::Keychain ? TRY(read_keychain(keychain, key, prompt)) : TRY(read_file(dir, key));
    // This holds for both storages, so a file token that contains a space, for example, fails
    // here.
    if (!is_valid_token(token))
        return fail(texts::credential_invalid);
    return token;
}

Result<void> save_credential(SecretStore& keychain, std::filesystem::path const& dir, CredentialKey const& key,
    SecretStorage storage, std::string_view token, KeychainPrompt prompt, KeychainSettle const& settle)
{
    // The token is checked before anything is written to either storage.
    if (!is_valid_token(token))
        return fail(texts::credential_invalid);
    if (storage == SecretStorage::Keychain)
        return save_keychain(keychain, key, token, prompt, settle);
    auto path = TRY(credential_file_path(dir, key));
    return support::write_private_atomic(path, token);
}

Result<void> delete_credential(SecretStore& keychain, std::filesystem::path const& dir, CredentialKey const& key,
    SecretStorage storage, KeychainPrompt prompt)
{
    if (storage == SecretStorage::Keychain) {
        auto account = TRY(credential_account(key));
        if (auto removed = keychain.remove(credential_service, account, prompt); removed.is_error())
            return fail(texts::keychain_not_deleted, removed.error().detail);
        return {};
    }
    auto path = TRY(credential_file_path(dir, key));
    if (::unlink(path.c_str()) != 0) {
        // A missing file counts as deleted, whether it was never stored or was already removed.
        if (errno == ENOENT)
            return {};
        return fail(texts::credential_file_not_deleted, "unlink " + path.string());
    }
    // Syncing the directory makes the removal durable; if the directory cannot be opened or
    // synced, the deletion is reported as unconfirmed even though the unlink succeeded.
    UniqueFd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory || ::fsync(directory.get()) != 0)
        return fail(texts::credential_deletion_unconfirmed, "sync " + dir.string());
    return {};
}

Result<void> unlock_credential(SecretStore& keychain, CredentialKey const& key, SecretStorage storage)
{
    if (storage != SecretStorage::Keychain)
        return {};
    auto account = TRY(credential_account(key));
    // The store unlocks an item by reading it; the secret itself is not wanted here.
    if (auto read = keychain.lookup(credential_service, account, KeychainPrompt::Allowed); read.is_error())
        return fail(texts::keychain_unreadable, read.error().detail);
    return {};
}

}
