/*
 * Keeps a small JSON file of keychain accounts to remove later, and removes them in a sweep.
 * read_list and save_list are the only access to the file: reading accepts only a strict JSON
 * array of at most max_stray_credentials account strings, and saving writes it atomically into a
 * private folder. list_stray_credential loads, checks and saves; sweep_stray_credentials loads,
 * drops or removes each account and saves only when the list changed. The load and save pair is
 * ordered only by the caller's config_lock.
 */
#include "connector/stray_credentials.h"

#include "connector/credentials.h"
#include "connector/texts.h"
#include "support/identifiers.h"
#include "support/json.h"
#include "support/log.h"
#include "support/private_storage.h"
#include "support/regular_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace connector {

namespace {

// Far more than a full list takes: an account is 65 bytes.
constexpr std::size_t max_file_bytes = 8192;

// Two hexadecimal identifiers joined at the first colon; text without a colon is no account.
bool is_account(std::string_view text)
{
    auto const colon = text.find(':');
    return colon != std::string_view::npos && support::is_hex_id(text.substr(0, colon))
        && support::is_hex_id(text.substr(colon + 1));
}

Error unreadable(std::string detail)
{
    return Error::make(ErrorCode::InvalidData, std::string(texts::stray_list_unreadable), std::move(detail));
}

Result<std::vector<std::string>> read_list(std::filesystem::path const& path)
{
    // A missing file is an empty list; any other read failure keeps its code and gets the list's
    // message.
    auto bytes = support::read_regular_file(path, max_file_bytes);
    if (bytes.is_error() && bytes.error().code == ErrorCode::NotFound)
        return std::vector<std::string> {};
    if (bytes.is_error())
        return Error::make(bytes.error().code, std::string(texts::stray_list_unreadable), bytes.error().detail);
    auto parsed = support::parse_json_strict(bytes.value());
    if (parsed.is_error())
        return unreadable(parsed.error().detail);
    auto const& list = parsed.value();
    // One bad entry rejects the whole list rather than keeping the rest.
    if (!list.is_array() || list.size() > max_stray_credentials)
        return unreadable("not an array of at most " + std::to_string(max_stray_credentials) + " accounts");
    std::vector<std::string> accounts;
    for (auto const& entry : list) {
        if (!entry.is_string() || !is_account(entry.get_ref<std::string const&>()))
            return unreadable("an entry that is no account");
        accounts.push_back(entry.get<std::string>());
    }
    return accounts;
}

Result<void> save_list(std::filesystem::path const& dir, std::vector<std::string> const& accounts)
{
    auto bytes = support::to_compact_json(nlohmann::json(accounts));
    if (bytes.is_error())
        return Error::make(ErrorCode::InvalidData, std::string(texts::stray_list_not_saved), bytes.error().detail);
    TRY(support::ensure_private_dir(dir));
    return support::write_private_atomic(dir / stray_credentials_file, bytes.value());
}

// Only keychain registrations count, and one whose account cannot be formed names nothing.
bool named_by(std::vector<Registration> const& registrations, std::string const& account)
{
    return std::any_of(registrations.begin(), registrations.end(), [&](Registration const& registration) {
        auto named = credential_account(credential_key(registration));
        return registration.storage == SecretStorage::Keychain && !named.is_error() && named.value() == account;
    });
}

}

std::vector<std::string> load_stray_credentials(std::filesystem::path const& dir)
{
    auto read = read_list(dir / stray_credentials_file);
    if (read.is_error()) {
        support::log_error("stray keychain items: the list is read as empty", read.error());
        return {};
    }
    return read.release_value();
}

void list_stray_credential(std::filesystem::path const& dir, CredentialKey const& key)
{
    auto listed = [&]() -> Result<void> {
        auto account = TRY(credential_account(key));
        // An unreadable list counts as empty here, so the save replaces it with this one account.
        auto accounts = load_stray_credentials(dir);
        if (std::find(accounts.begin(), accounts.end(), account) != accounts.end())
            return {};
        // At 64 accounts nothing is added and the item stays behind.
        if (accounts.size() >= max_stray_credentials)
            return Error::make(ErrorCode::Refused, std::string(texts::stray_list_not_saved), "the list is full");
        accounts.push_back(std::move(account));
        return save_list(dir, accounts);
    }();
    if (listed.is_error())
        support::log_error("stray keychain items: an item may stay behind for good", listed.error());
}

void sweep_stray_credentials(
    SecretStore& keychain, std::filesystem::path const& dir, std::vector<Registration> const& registrations)
{
    auto const listed = load_stray_credentials(dir);
    if (listed.empty())
        return;
    std::vector<std::string> kept;
    // Cleared once a removal's outcome is unknown: later accounts are then kept untried, so a
    // silent keychain costs one call limit per sweep.
    bool answering = true;
    for (auto const& account : listed) {
        // Still named by a registration: dropped from the list without touching the item.
        if (named_by(registrations, account))
            continue;
        if (!answering) {
            kept.push_back(account);
            continue;
        }
        auto removed = keychain.remove(credential_service, account, KeychainPrompt::Never);
        if (removed.is_error()) {
            kept.push_back(account);
            answering = !is_unknown_outcome(removed.error());
        }
    }
    // Example: listed a, b, c with only b failing plainly gives kept b and one write; an unchanged
    // list is not written.
    if (kept == listed)
        return;
    if (auto saved = save_list(dir, kept); saved.is_error())
        support::log_error("stray keychain items: the list was not updated", saved.error());
}

}
