/*
 * Gives share states the names the computers page receives. Copies the registrations and their
 * connection states out of the locked state into plain views.
 */
#include "connector/connector_manager.h"

#include "connector/texts.h"

namespace connector {

// These are the strings serialize_computers sends, e.g. SharingWithControl gives
// "sharing_with_control".
std::string_view share_state_name(ShareState state)
{
    switch (state) {
    case ShareState::Idle:
        return "idle";
    case ShareState::Starting:
        return "starting";
    case ShareState::StartingWithControl:
        return "starting_with_control";
    case ShareState::Sharing:
        return "sharing";
    case ShareState::SharingWithControl:
        return "sharing_with_control";
    case ShareState::Controlling:
        return "controlling";
    case ShareState::Stopping:
        return "stopping";
    case ShareState::Unavailable:
        return "unavailable";
    }
    // Only a value outside the enumerators reaches here, and VERIFY stops the program.
    VERIFY(false);
    return {};
}

Result<std::pair<std::vector<ComputerView>, std::optional<AutoPairStatus>>> snapshot_computers(
    ConnectorManager& manager)
{
    auto snapshot = manager.state().with([](ConnectorState& state) {
        std::vector<ComputerView> views;
        if (state.configuration) {
            for (auto const& registration : state.configuration->registrations) {
                // Starts from the registration alone: "disconnected" when enabled, "revoked"
                // otherwise, and no shares. The registration identifier is the home instance
                // identifier.
                ComputerView view {
                    .registration_id = registration.home_instance_id,
                    .origin = registration.origin,
                    .home_instance_id = registration.home_instance_id,
                    .connector_id = registration.connector_id,
                    .name = registration.name,
                    .state = registration.enabled ? "disconnected" : "revoked",
                    .secret_storage = registration.storage,
                    .enabled = registration.enabled,
                    .capabilities_ready = false,
                    .browser_share = std::nullopt,
                    .desktop_share = std::nullopt,
                };
                // A connection for this home replaces the status with its own. It shows a share
                // only while that share's generation is set.
                if (auto it = state.connections.find(registration.home_instance_id); it != state.connections.end()) {
                    auto const& connection = it->second;
                    view.state = connection.status;
                    if (connection.browser.generation)
                        view.browser_share = connection.browser.state;
                    if (connection.desktop.generation)
                        view.desktop_share = connection.desktop.state;
                }
                views.push_back(std::move(view));
            }
        }
        // The auto-pairing status is copied under the same lock as the views, so both describe one
        // moment.
        return std::pair { std::move(views), state.auto_pairing };
    });
    // A lock error becomes Busy with a user-facing text.
    if (snapshot.is_error())
        return Error::make(ErrorCode::Busy, std::string(texts::state_unreadable), "state lock poisoned");
    return snapshot.release_value();
}

}
