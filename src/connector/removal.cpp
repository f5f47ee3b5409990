/*
 * Removes a registered home in two stages. remove_computer first lets the keychain ask to unlock
 * with no lock held. Then, under config_lock, it reloads the registrations, asks the user and runs
 * remove_registration under the state lock. That routine marks and disables the entry, stops the
 * connection, deletes the credential and finally drops the entry. It saves between these steps, so
 * a failure leaves a record that a later call can pick up.
 */
#include "connector/removal.h"

#include "connector/app_places.h"
#include "connector/connector_process.h"
#include "connector/credentials.h"
#include "connector/errors.h"
#include "connector/registration_store.h"
#include "connector/texts.h"

#include <algorithm>

namespace connector {

Result<void> remove_registration(
    std::filesystem::path const& dir, SecretStore& keychain, std::string const& registration_id, ConnectorState& state)
{
    if (!state.configuration)
        return Error::make(ErrorCode::NotFound, std::string(texts::no_such_registration), "no configuration loaded");
    auto& configuration = *state.configuration;
    // Same limit as record_auto_pair_block: a full block map takes the mark only when this home
    // already has one.
    if (configuration.auto_pair_blocked.size() >= max_auto_pair_blocks
        && !configuration.auto_pair_blocked.contains(registration_id))
        return Error::make(ErrorCode::Refused, std::string(texts::removal_marks_full));

    // The mark goes to disk with the disabling save, never into memory alone.
    auto marked = configuration;
    marked.auto_pair_blocked[registration_id] = "removed";
    // Saves the mark together with the disabled entry; on failure configuration keeps its old
    // value and nothing further is done.
    auto disabled = TRY(disable_registration(dir, marked, registration_id));
    configuration = std::move(marked);

    if (auto entry = state.connections.find(registration_id); entry != state.connections.end()) {
        auto& connection = entry->second;
        connection.status = "revoked";
        connection.sequence = 0;
        connection.browser.generation.reset();
        connection.desktop.generation.reset();
        // The child is moved out before stopping, so the connection no longer holds it even when
        // stop_connector fails.
        if (auto child = std::move(connection.child))
            TRY(stop_connector(*child));
    }

    // Uses the disabled copy's key and storage. If deletion fails, the disabled and marked entry
    // stays on disk and a retry finds it again.
    TRY(delete_credential(keychain, dir / "secrets", credential_key(disabled), disabled.storage));

    auto remaining = configuration;
    std::erase_if(
        remaining.registrations, [&](Registration const& r) { return r.home_instance_id == registration_id; });
    // The "removed" mark stays in the block map; only the registration itself is dropped in this
    // second save.
    TRY(save_registrations(dir, remaining));
    configuration = std::move(remaining);
    return {};
}

namespace {

// Returns a copy, so the caller can use it after the state lock is released; an error means the
// lock itself failed.
Result<std::optional<Registration>> find_registration(ConnectorManager& manager, std::string const& registration_id)
{
    return manager.state().with([&](ConnectorState& state) -> std::optional<Registration> {
        if (!state.configuration)
            return std::nullopt;
        for (auto const& registration : state.configuration->registrations) {
            if (registration.home_instance_id == registration_id)
                return registration;
        }
        return std::nullopt;
    });
}

// The credential is deleted under both locks, where the keychain may not ask the person; so a
// locked keyring is offered to the person for unlocking first, holding neither. A refusal changes
// nothing here: the deletion then fails with its own text.
void unlock_before_removal(ConnectorApp const& app, std::string const& registration_id)
{
    auto& manager = *app.manager;
    auto dir = connections_dir(app.identifier, config_dir_of(app));
    // Any failure here just skips the offer; the main flow meets the same error again under its
    // locks.
    if (dir.is_error() || load_registrations(manager, dir.value()).is_error())
        return;
    auto found = find_registration(manager, registration_id);
    if (found.is_error() || !found.value())
        return;
    auto const& registration = *found.value();
    (void)unlock_credential(*app.keychain, credential_key(registration), registration.storage);
}

}

Result<void> remove_computer(ConnectorApp const& app, ComputersUi const& ui, std::string const& registration_id)
{
    auto& manager = *app.manager;
    unlock_before_removal(app, registration_id);
    auto outcome = manager.config_lock().with([&](std::monostate&) -> Result<void> {
        auto dir = TRY(connections_dir(app.identifier, config_dir_of(app)));
        TRY(load_registrations(manager, dir));
        auto found = find_registration(manager, registration_id);
        if (found.is_error())
            return config_busy();
        // An unknown identifier succeeds without showing a dialog.
        if (!found.value())
            return {};
        // The exit may have ended the keychain's question above; nobody is left to answer another.
        if (manager.is_exiting())
            return fail(texts::app_exiting, "the application is exiting");
        auto const& registration = *found.value();
        auto message = texts::computer_message(registration.origin, registration.name, texts::remove_note);
        TRY(ask_confirmation(ui, std::string(texts::remove_title), message, std::string(texts::remove_label),
            Error::make(ErrorCode::Cancelled, std::string(texts::removal_declined))));

        auto removed = manager.state().with([&](ConnectorState& state) -> Result<void> {
            TRY(remove_registration(dir, *app.keychain, registration_id, state));
            // The connection entry is erased only after remove_registration has fully succeeded.
            state.connections.erase(registration_id);
            return {};
        });
        if (removed.is_error())
            return config_busy();
        // The inner result of the removal, error or success, is returned as it is.
        return removed.value();
    });
    if (outcome.is_error())
        return config_busy();
    return outcome.release_value();
}

}
