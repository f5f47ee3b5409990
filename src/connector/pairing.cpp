/*
 * Pairs this computer with a home in two steps. preview_pairing checks the address, asks a
 * one-shot child for the home's identity and records a pending preview that expires, returning its
 * identifier. confirm_pairing takes that preview out, checks the code and name, asks the user,
 * runs the pair operation and gets a token. It stores the token in the keychain, or in a private
 * file if the user agrees after a keychain failure, then saves the registration and starts its
 * connector. config_lock is held for the checks and child runs, released during the keychain
 * store, and taken again to save; the state lock is only taken inside it.
 */
#include "connector/pairing.h"

#include "connector/app_places.h"
#include "connector/connector_process.h"
#include "connector/credentials.h"
#include "connector/errors.h"
#include "connector/home_address.h"
#include "connector/line_protocol.h"
#include "connector/registration_store.h"
#include "connector/start_connector.h"
#include "connector/stray_credentials.h"
#include "connector/texts.h"
#include "support/identifiers.h"
#include "support/log.h"
#include "support/storage_texts.h"
#include "support/utf8.h"

#include <chrono>

namespace connector {

namespace {

using Json = nlohmann::json;

bool is_code_character(char c)
{
    // Upper-case letters and the digits 2 to 7 only; 0, 1, 8 and 9 are refused.
    return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
}

// ASCII letters only; other bytes stay as they are and then fail is_code_character.
std::string upper_ascii(std::string text)
{
    for (auto& c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

Result<Json> run_pair_operation(ConnectorRuntime const& runtime, std::filesystem::path const& dir, Json const& config,
    ConnectorTimings const& timings)
{
    auto command = connector_command(runtime, dir);
    command.argv.push_back("computer-connector");
    return run_connector_once(std::move(command), config, connector_line_limit, timings);
}

// What the home handed over, checked, and where it goes.
struct Paired {
    std::filesystem::path dir;
    ConnectorRuntime runtime;
    Registration registration;
    std::string token;
};

std::string confirmation_message(PendingPreview const& preview, std::string const& name)
{
    return texts::pair_confirm_message(preview.origin, preview.home_instance_id, name, texts::pair_confirm_note);
}

}

// expiresIn is whole seconds; see preview_pairing.
Json serialize_pair_preview(PairPreview const& preview)
{
    return Json {
        { "previewId", preview.preview_id },
        { "origin", preview.origin },
        { "homeInstanceId", preview.home_instance_id },
        { "expiresIn", preview.expires_in },
    };
}

// Removes only spaces and hyphens, e.g. "abcd-efgh ijkl" becomes "abcdefghijkl"; every other
// character stays and is judged later.
std::string normalize_pairing_code(std::string_view code)
{
    std::string kept;
    for (char c : code) {
        if (c != ' ' && c != '-')
            kept.push_back(c);
    }
    return kept;
}

// Refuses a home already registered or a full list. Changes and saves a copy, and replaces the
// configuration only after the save succeeds, so a failed save leaves it untouched. Pairing also
// clears the home from auto_pair_blocked.
Result<void> add_registration(
    std::filesystem::path const& dir, Configuration& configuration, Registration const& registration)
{
    bool known = false;
    for (auto const& existing : configuration.registrations)
        known = known || existing.home_instance_id == registration.home_instance_id;
    if (known || configuration.registrations.size() >= max_registrations)
        return fail(texts::registration_refused);
    auto copy = configuration;
    copy.auto_pair_blocked.erase(registration.home_instance_id);
    copy.registrations.push_back(registration);
    TRY(save_registrations(dir, copy));
    configuration = std::move(copy);
    return {};
}

Result<PairPreview> preview_pairing(ConnectorApp const& app, std::string_view address)
{
    auto& manager = *app.manager;
    auto outcome = manager.config_lock().with([&](std::monostate&) -> Result<PairPreview> {
        auto config_dir = config_dir_of(app);
        auto dir = TRY(connections_dir(app.identifier, config_dir));
        TRY(load_registrations(manager, dir));
        auto origin = TRY(validate_home_origin(address, local_origin_of(app)));
        auto runtime = TRY(locate_connector_runtime(resources_dir_of(app), config_dir));
        auto command = connector_command(runtime, dir);
        command.argv.push_back("computer-connector");
        auto reply = TRY(run_connector_once(std::move(command),
            build_identity_config(origin.origin, origin.allow_loopback_http), connector_line_limit, manager.timings()));
        auto home = TRY(check_identity_reply(reply));
        auto preview_id = support::new_connector_id();
        if (preview_id.is_error())
            return fail(support::texts::identifier_unavailable, preview_id.error().detail);

        auto const lifetime = manager.timings().preview_lifetime;
        // Expired previews are dropped before counting, so stale entries never use up the
        // max_pending_previews places.
        auto kept = manager.state().with([&](ConnectorState& state) -> Result<void> {
            auto const now = std::chrono::steady_clock::now();
            std::erase_if(state.previews, [now](auto const& entry) { return entry.second.expires_at <= now; });
            if (state.previews.size() >= max_pending_previews)
                return fail(texts::too_many_previews);
            state.previews[preview_id.value()] = PendingPreview {
                .origin = origin.origin,
                .home_instance_id = home,
                .expires_at = now + lifetime,
                .allow_loopback_http = origin.allow_loopback_http,
            };
            return {};
        });
        // A failure of the state lock itself is reported as busy; the inner result carries
        // too_many_previews.
        if (kept.is_error())
            return config_busy();
        TRY(kept.value());
        return PairPreview {
            .preview_id = preview_id.release_value(),
            .origin = origin.origin,
            .home_instance_id = home,
            .expires_in = std::chrono::duration_cast<std::chrono::seconds>(lifetime).count(),
        };
    });
    // A failure of config_lock itself is reported as config_busy.
    if (outcome.is_error())
        return config_busy();
    return outcome.release_value();
}

Result<void> confirm_pairing(ConnectorApp const& app, ComputersUi const& ui, std::string const& preview_id,
    std::string_view code, std::string_view name)
{
    auto& manager = *app.manager;
    auto outcome = manager.config_lock().with([&](std::monostate&) -> Result<Paired> {
        if (manager.is_exiting())
            return fail(texts::app_exiting);
        auto config_dir = config_dir_of(app);
        auto dir = TRY(connections_dir(app.identifier, config_dir));
        TRY(load_registrations(manager, dir));

        // From here on the preview is used up, whatever follows.
        auto taken = manager.state().with([&](ConnectorState& state) -> std::optional<PendingPreview> {
            // extract removes the preview before any check, so each preview identifier can be
            // confirmed at most once; a wrong code or expired preview needs a new preview.
            auto node = state.previews.extract(preview_id);
            if (node.empty())
                return std::nullopt;
            return std::move(node.mapped());
        });
        if (taken.is_error())
            return config_busy();
        if (!taken.value())
            return fail(texts::preview_unknown);
        auto const preview = *taken.value();
        if (preview.expires_at <= std::chrono::steady_clock::now())
            return fail(texts::preview_expired);

        std::string const trimmed(support::utf8::trim_white_space(name));
        // After normalizing, the code must be exactly 12 characters, e.g. "abcd-efgh-ijkl" passes.
        auto const normalized = upper_ascii(normalize_pairing_code(code));
        bool code_valid = normalized.size() == 12;
        for (char c : normalized)
            code_valid = code_valid && is_code_character(c);
        if (!is_valid_computer_name(trimmed) || !code_valid)
            return fail(texts::pair_input_invalid);

        // Checked again because the local home may have stopped or moved since the preview; plain
        // http stays allowed only while it is still the local home.
        TRY(validate_home_origin(preview.origin, local_origin_of(app)));
        auto loaded = manager.state().with(
            [](ConnectorState& state) { return state.configuration.value_or(Configuration {}); });
        if (loaded.is_error())
            return config_busy();
        // Checked before asking the user and contacting the home; add_registration checks both
        // again before saving.
        for (auto const& existing : loaded.value().registrations) {
            if (existing.home_instance_id == preview.home_instance_id)
                return fail(texts::home_already_paired);
        }
        if (loaded.value().registrations.size() >= max_registrations)
            return fail(texts::registrations_full);

        TRY(ask_confirmation(ui, std::string(texts::pair_confirm_title), confirmation_message(preview, trimmed),
            std::string(texts::pair_confirm_label), fail(texts::pairing_declined)));

        auto runtime = TRY(locate_connector_runtime(resources_dir_of(app), config_dir));
        auto config = TRY(build_pair_config(
            preview.origin, preview.home_instance_id, preview.allow_loopback_http, normalized, trimmed));
        // Kept to match the reply's connector_id against the one sent.
        auto const connector_id = config.at("connector_id").get<std::string>();
        // The home may hold a registration from here on that this computer does not store.
        auto reply = TRY(run_pair_operation(runtime, dir, config, manager.timings()));
        auto paired = TRY(parse_pair_reply(reply, preview.origin, preview.home_instance_id, connector_id, trimmed));
        return Paired { std::move(dir), std::move(runtime), std::move(paired.first), std::move(paired.second) };
    });
    if (outcome.is_error())
        return config_busy();
    // The outer error is the lock; the inner one is any refusal from the section above.
    auto paired = TRY(outcome.release_value());
    auto& registration = paired.registration;

    // The keychain may ask the person to create or unlock a keyring and wait for the answer, so no
    // lock is held here; the registration is checked against the configuration again below.
    auto const secrets = paired.dir / "secrets";
    auto const key = credential_key(registration);
    // Prompting is allowed here, and a timed-out store is looked at again under keychain_settle.
    auto kept = save_credential(*app.keychain, secrets, key, SecretStorage::Keychain, paired.token,
        KeychainPrompt::Allowed, manager.timings().keychain_settle);
    if (kept.is_error()) {
        // An item that may exist goes whatever follows: a registration of a private file does not
        // name it either.
        if (is_unknown_outcome(kept.error())) {
            if (manager.config_lock().with([&](std::monostate&) { list_stray_credential(paired.dir, key); }).is_error())
                support::log_error("pairing: a keychain item may stay behind", config_busy());
        }
        // Once the application is exiting, the private file question is not asked.
        if (manager.is_exiting())
            return fail(texts::app_exiting);
        auto message = std::string(texts::private_file_question) + "\n\n" + std::string(texts::private_file_note);
        TRY(ask_confirmation(ui, std::string(texts::private_file_title), message,
            std::string(texts::private_file_label), fail(texts::private_file_declined)));
        // Set before saving so the registration names where the token really is; a failed private
        // file save ends pairing with that error.
        registration.storage = SecretStorage::PrivateFile;
        TRY(save_credential(*app.keychain, secrets, key, SecretStorage::PrivateFile, paired.token));
    }

    auto started = manager.config_lock().with([&](std::monostate&) -> Result<void> {
        auto added = manager.state().with([&](ConnectorState& state) -> Result<void> {
            // With no configuration loaded nothing is added, and the credential just stored is
            // removed below.
            auto saved = state.configuration
                ? add_registration(paired.dir, *state.configuration, registration)
                : Result<void>(fail(texts::registration_refused, "no configuration loaded"));
            // A failed save removes the stored credential; if removing a keychain item also fails,
            // its key is listed as stray so it is not lost track of.
            if (saved.is_error() && delete_credential(*app.keychain, secrets, key, registration.storage).is_error()
                && registration.storage == SecretStorage::Keychain)
                list_stray_credential(paired.dir, key);
            return saved;
        });
        if (added.is_error())
            return config_busy();
        TRY(added.value());

        // A start failure keeps the saved registration. It adds an "error" connection unless one
        // exists, so the computer shows as paired but not connected, and reports
        // paired_not_connected.
        if (start_connector(app, registration, paired.runtime, paired.dir).is_error()) {
            (void)manager.state().with([&](ConnectorState& state) {
                if (!state.connections.contains(registration.home_instance_id))
                    state.connections.emplace(registration.home_instance_id,
                        Connection {
                            .status = "error", .browser = {}, .desktop = {}, .sequence = 0, .child = nullptr });
            });
            return fail(texts::paired_not_connected);
        }
        return {};
    });
    if (started.is_error())
        return config_busy();
    return started.release_value();
}

}
