#include "connector/startup_pass.h"

#include "connector/app_places.h"
#include "connector/auto_pair.h"
#include "connector/credentials.h"
#include "connector/registration_store.h"
#include "connector/start_connector.h"
#include "connector/stray_credentials.h"

#include <string>

namespace connector {

namespace {

void mark_failed(ConnectorManager& manager, std::string const& home_instance_id)
{
    (void)manager.state().with([&](ConnectorState& state) {
        auto entry = state.connections.find(home_instance_id);
        if (entry == state.connections.end()) {
            state.connections.emplace(home_instance_id,
                Connection { .status = "error", .browser = {}, .desktop = {}, .sequence = 0, .child = nullptr });
            return;
        }
        if (!entry->second.child && entry->second.status != "replaced")
            entry->second.status = "error";
    });
}

// The pass reads the credentials under config_lock, where the keychain may not ask the person.
// So the first registration whose connector must start and whose credential lives in the
// keychain is read once before, holding no lock, where a locked keyring may be offered to the
// person for unlocking: once per pass, however many registrations wait, and not at all when the
// person declined a pass's question in this launch (a pass that comes while one asks waits for
// that answer).
void unlock_before_starts(ConnectorApp const& app)
{
    auto& manager = *app.manager;
    if (manager.is_exiting())
        return;
    auto dir = connections_dir(app.identifier, config_dir_of(app));
    if (dir.is_error() || load_registrations(manager, dir.value()).is_error())
        return;
    auto first = manager.state().with([](ConnectorState& state) -> std::optional<Registration> {
        if (!state.configuration)
            return std::nullopt;
        for (auto const& registration : state.configuration->registrations) {
            if (registration.storage == SecretStorage::Keychain && needs_connector(state, registration))
                return registration;
        }
        return std::nullopt;
    });
    if (first.is_error() || !first.value())
        return;
    auto& prompt = manager.startup_prompt();
    if (!prompt.may_ask())
        return;
    auto unlocked = unlock_credential(*app.keychain, credential_key(*first.value()), SecretStorage::Keychain);
    prompt.answered(unlocked.is_error());
}

}

void start_connectors_worker(ConnectorApp const& app)
{
    auto& manager = *app.manager;
    unlock_before_starts(app);
    (void)manager.config_lock().with([&](std::monostate&) {
        if (manager.is_exiting())
            return;
        auto config_dir
            = app.config_dir ? app.config_dir() : Error::make(ErrorCode::NotFound, {}, "no configuration folder");
        auto dir = connections_dir(app.identifier, config_dir);
        if (dir.is_error() || load_registrations(manager, dir.value()).is_error())
            return;
        auto const registrations_now = [&] {
            return manager.state().with([](ConnectorState& state) {
                return state.configuration ? state.configuration->registrations : std::vector<Registration> {};
            });
        };
        // Items of credentials that earlier pairings gave up on; under config_lock, so no pairing
        // lists or registers one meanwhile.
        if (auto known = registrations_now(); !known.is_error())
            sweep_stray_credentials(*app.keychain, dir.value(), known.value());
        // Before the starts, so that a new registration gets its connector in this pass.
        native_auto_pair(app, dir.value());
        auto runtime = locate_connector_runtime(
            app.resources_dir ? app.resources_dir() : Error::make(ErrorCode::NotFound, {}), config_dir);
        auto registrations = registrations_now();
        if (registrations.is_error())
            return;
        for (auto const& registration : registrations.value()) {
            if (!registration.enabled)
                continue;
            if (runtime.is_error() || start_connector(app, registration, runtime.value(), dir.value()).is_error())
                mark_failed(manager, registration.home_instance_id);
        }
    });
}

void spawn_connector_startup_pass(platform::Workers& workers, ConnectorApp app)
{
    workers.start(std::string(startup_pass_worker_name), [app = std::move(app)] { start_connectors_worker(app); });
}

}
