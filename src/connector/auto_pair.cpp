/*
 * Runs one automatic pairing pass against the local home this application started.
 * native_auto_pair checks the home's loopback origin and its identity reply, reads the home's
 * standing in the loaded configuration through standing_of, and spends the backend's pairing
 * ticket. It then writes a durable block before posting the pair request, stores the returned
 * token in the keychain, and adds the registration under the state lock. Each way out either
 * discards the unspent ticket, sets the automatic-pairing status through set_auto_pair_status, or
 * does both. A credential given up on is deleted, or listed as stray when deleting it fails.
 */
#include "connector/auto_pair.h"

#include "backend/api_requests.h"
#include "connector/app_places.h"
#include "connector/credentials.h"
#include "connector/line_protocol.h"
#include "connector/pairing.h"
#include "connector/registration_store.h"
#include "connector/stray_credentials.h"
#include "connector/texts.h"
#include "support/identifiers.h"

namespace connector {

namespace {

using Json = nlohmann::json;

// Block reason recorded when the pair request was or may have been sent but no registration was
// committed.
constexpr std::string_view unknown_registration = "unknown_registration";
// Block reason recorded when the token could not be stored, or when the registration could not be
// saved after the token was stored.
constexpr std::string_view secret_storage = "secret_storage";

// True only when `key` is present and holds an integer equal to 1. Signed and unsigned JSON
// integers both count; 1.0 or "1" do not.
bool is_integer_one(Json const& body, char const* key)
{
    auto it = body.find(key);
    return it != body.end() && (it->is_number_integer() || it->is_number_unsigned()) && it->get<long long>() == 1;
}

// The local home's own identity reply, stricter than a connector's: protocol 1 exactly and the
// one feature "control-only".
std::optional<std::string> accepted_identity(Result<backend::JsonReply> const& reply)
{
    // A transport error, or any status other than 200, rejects the identity.
    if (reply.is_error() || reply.value().status != 200)
        return std::nullopt;
    auto const& body = reply.value().body;
    if (!body.is_object())
        return std::nullopt;
    auto id = body.find("home_instance_id");
    // The identifier must be a string that passes support::is_hex_id. It becomes the home key that
    // registrations and blocks are compared against.
    if (id == body.end() || !id->is_string() || !support::is_hex_id(id->get_ref<std::string const&>()))
        return std::nullopt;
    if (!is_integer_one(body, "protocol_min") || !is_integer_one(body, "protocol_max"))
        return std::nullopt;
    auto features = body.find("features");
    // JSON array equality: an extra feature, a missing one or a different spelling rejects the
    // reply.
    if (features == body.end() || *features != Json::array({ "control-only" }))
        return std::nullopt;
    return id->get<std::string>();
}

struct LocalHome {
    backend::Backend& backend;
    std::uint32_t pid;
    std::uint16_t port;
    std::string origin;

    // Drops the unspent ticket; called on the ways out taken before take_pairing_ticket.
    void discard() const { backend.discard_pairing_ticket(pid, port); }
    // Rechecked after the reply arrives and again after the token is stored.
    bool still_running() const { return backend.is_same_home_running(pid, port); }
};

// Registered ends the pass silently; Blocked shows a disabled status; Full reports too many
// registrations; Free lets pairing go on.
enum class Known { Registered, Blocked, Full, Free };

struct Standing {
    Known known = Known::Free;
    std::string reason;
};

// Order matters: an existing registration wins over a block, and a block wins over the
// registration limit. So a registered home is never reported as blocked or full. With no
// configuration the answer is Free; block_before_sending refuses that case on its own.
Standing standing_of(ConnectorState const& state, std::string const& home)
{
    if (!state.configuration)
        return { Known::Free, {} };
    for (auto const& registration : state.configuration->registrations) {
        if (registration.home_instance_id == home)
            return { Known::Registered, {} };
    }
    if (auto it = state.configuration->auto_pair_blocked.find(home); it != state.configuration->auto_pair_blocked.end())
        return { Known::Blocked, it->second };
    // Reached only for homes not already registered, so the limit never hides an existing
    // registration.
    if (state.configuration->registrations.size() >= max_registrations)
        return { Known::Full, {} };
    return { Known::Free, {} };
}

// Writes the block before anything is sent, so a crash mid-request cannot lead to a second
// automatic attempt. False when the state forbids sending.
bool block_before_sending(ConnectorManager& manager, std::filesystem::path const& dir, std::string const& home)
{
    // The standing check and the block write happen under one state lock, so no other change to
    // the configuration can slip between them.
    auto blocked = manager.state().with([&](ConnectorState& state) {
        if (manager.is_exiting() || !state.configuration)
            return false;
        auto standing = standing_of(state, home);
        if (standing.known == Known::Registered || standing.known == Known::Blocked)
            return false;
        // Only a block that was written allows sending. A failed write gives false, and no request
        // goes out.
        return !record_auto_pair_block(dir, *state.configuration, home, unknown_registration).is_error();
    });
    // An error from the lock also counts as not sendable.
    return !blocked.is_error() && blocked.value();
}

// Takes away the credential just stored, or lists its item when that fails.
void give_up_credential(ConnectorApp const& app, std::filesystem::path const& dir, CredentialKey const& key)
{
    // Deletes the item from the keychain store under dir/secrets. On failure the key is listed so
    // a later pass can deal with the item.
    if (delete_credential(*app.keychain, dir / "secrets", key, SecretStorage::Keychain).is_error())
        list_stray_credential(dir, key);
}

}

// Writes the block and the status under one state lock, so readers see both together. When the
// block cannot be written, or no configuration is loaded, the shown message becomes
// auto_block_not_saved while `state_name` is kept.
void set_auto_pair_status(ConnectorManager& manager, std::filesystem::path const& dir,
    std::optional<std::pair<std::string, std::string>> const& blocked, std::string_view state_name,
    std::string_view message)
{
    (void)manager.state().with([&](ConnectorState& state) {
        std::string shown(message);
        if (blocked) {
            auto recorded = state.configuration
                ? record_auto_pair_block(dir, *state.configuration, blocked->first, blocked->second)
                : Result<void>(Error::make(ErrorCode::NotFound, {}, "no configuration loaded"));
            if (recorded.is_error())
                shown = texts::auto_block_not_saved;
        }
        state.auto_pairing = AutoPairStatus { std::string(state_name), std::move(shown) };
    });
}

void native_auto_pair(ConnectorApp const& app, std::filesystem::path const& dir)
{
    auto& manager = *app.manager;
    // Without a backend or a pending ticket there is nothing to pair, and no status is set.
    if (!app.backend)
        return;
    auto ticketed = app.backend->home_with_pairing_ticket();
    if (!ticketed)
        return;
    LocalHome const local { *app.backend, ticketed->first, ticketed->second,
        "http://127.0.0.1:" + std::to_string(ticketed->second) };
    // Turns an optional block reason into the (home, reason) pair. `home` is only used when a
    // reason is given, which is why the early failures pass an empty one.
    auto status = [&](std::optional<std::string_view> block, std::string_view state, std::string_view message,
                      std::string const& home) {
        std::optional<std::pair<std::string, std::string>> blocked;
        if (block)
            blocked = std::pair { home, std::string(*block) };
        set_auto_pair_status(manager, dir, blocked, state, message);
    };

    // The application's local home origin must equal the ticket's loopback origin. When the
    // application gives none, local_origin_of yields nullopt and this check fails.
    if (local_origin_of(app) != local.origin) {
        local.discard();
        return status(std::nullopt, "error", texts::auto_origin_unconfirmed, {});
    }
    auto home = accepted_identity(backend::fetch_home_identity(local.port));
    if (!home) {
        local.discard();
        return status(std::nullopt, "error", texts::auto_identity_unconfirmed, {});
    }

    auto standing = manager.state().with([&](ConnectorState& state) { return standing_of(state, *home); });
    // A lock error ends the pass with the ticket neither discarded nor taken, and with no status
    // set.
    if (standing.is_error())
        return;
    switch (standing.value().known) {
    case Known::Registered:
        // Already registered: the ticket is dropped and any earlier status stays as it is.
        return local.discard();
    case Known::Blocked:
        local.discard();
        // The reason stored with the block chooses the text: "removed" has its own message, and
        // every other reason shares one.
        return status(std::nullopt, "disabled",
            standing.value().reason == "removed" ? texts::auto_disabled_removed : texts::auto_disabled_other, *home);
    case Known::Full:
        local.discard();
        return status(std::nullopt, "error", texts::auto_registrations_full, *home);
    case Known::Free:
        break;
    }

    // Taking the ticket spends it, so discard is not called after this point. A failure shows the
    // error's own user text with state "expired".
    auto ticket = local.backend.take_pairing_ticket(local.pid, local.port);
    if (ticket.is_error())
        return status(std::nullopt, "expired", ticket.error().user_text, *home);
    auto connector_id = support::new_connector_id();
    if (connector_id.is_error())
        return status(std::nullopt, "error", texts::auto_no_identifier, *home);

    // Rechecks the standing under the lock, because the earlier read released the lock before the
    // ticket was taken.
    if (!block_before_sending(manager, dir, *home))
        return status(std::nullopt, "error", texts::auto_not_sent, *home);
    auto reply = backend::post_native_pair(local.port, ticket.value(), connector_id.value(), texts::auto_pair_name);

    // A transport error maps to 0, so it falls into the unknown-outcome branch below.
    auto const status_code = reply.is_error() ? 0 : reply.value().status;
    // 409 and 403 record no reason of their own; the block written before sending stays.
    if (status_code == 409)
        return status(std::nullopt, "owner_required", texts::auto_owner_required, *home);
    if (status_code == 403)
        return status(std::nullopt, "denied", texts::auto_denied, *home);
    // Any other status, 0 included, may still have created a registration on the home, so
    // unknown_registration is recorded again.
    if (status_code != 200)
        return status(unknown_registration, "error", texts::auto_outcome_unknown, *home);

    auto body = reply.value().body;
    // The home and the origin are checked again after the network wait. The body must be an object
    // with exactly six members before "type" is added as a seventh.
    if (!local.still_running() || local_origin_of(app) != local.origin || !body.is_object() || body.size() != 6)
        return status(unknown_registration, "error", texts::auto_home_changed, *home);
    body["type"] = "paired";
    // parse_pair_reply also receives the origin, home, connector identifier and name this pass
    // used.
    auto parsed = parse_pair_reply(body, local.origin, *home, connector_id.value(), std::string(texts::auto_pair_name));
    if (parsed.is_error())
        return status(unknown_registration, "error", texts::auto_reply_invalid, *home);
    // Not a structured binding: clang 14 cannot capture one in the lambda below.
    auto paired = parsed.release_value();
    auto& registration = paired.first;
    auto& token = paired.second;

    auto const secrets = dir / "secrets";
    // The key derived from the registration names the keychain item. The same key is used to
    // delete the item or list it as stray later.
    auto const key = credential_key(registration);
    // Never a private file here: that needs the user's explicit consent, which a pass cannot ask.
    // Nor a keychain prompt: the pass holds config_lock, which the person's answer must not hold.
    auto saved = save_credential(*app.keychain, secrets, key, SecretStorage::Keychain, token, KeychainPrompt::Never,
        manager.timings().keychain_settle);
    if (saved.is_error()) {
        // When the save's outcome leaves the keychain item possibly present, its key is listed as
        // stray.
        if (is_unknown_outcome(saved.error()))
            list_stray_credential(dir, key);
        // The exit ended the save, which says nothing of the keychain: no block for it. The one
        // written before sending stays.
        if (saved.error().code == ErrorCode::Cancelled)
            return status(std::nullopt, "error", texts::auto_home_stopped, *home);
        return status(secret_storage, "secret_storage", texts::auto_secret_storage, *home);
    }
    // The token is stored, but the pass does not commit while the app exits or after the home went
    // away; the credential is taken back out.
    if (manager.is_exiting() || !local.still_running()) {
        give_up_credential(app, dir, key);
        return status(unknown_registration, "error", texts::auto_home_stopped, *home);
    }

    // Adding the registration and setting the paired status share one lock, so the computers page
    // never sees one without the other.
    auto committed = manager.state().with([&](ConnectorState& state) -> Result<void> {
        if (!state.configuration)
            return Error::make(
                ErrorCode::NotFound, std::string(texts::auto_state_unavailable), "no configuration loaded");
        // TRY returns add_registration's error from the lambda, so the paired status stays unset.
        TRY(add_registration(dir, *state.configuration, registration));
        state.auto_pairing = AutoPairStatus { "paired", std::string(texts::auto_paired) };
        return {};
    });
    // Either the lock or the save failed. The stored token is given up, and the home is blocked
    // with secret_storage.
    if (committed.is_error() || committed.value().is_error()) {
        give_up_credential(app, dir, key);
        status(secret_storage, "error", texts::auto_not_saved, *home);
    }
}

}
