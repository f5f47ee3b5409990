/*
 * Builds the computers page's JSON. list_computers finds the connections folder, loads the
 * registrations into the manager, takes a snapshot of the state and hands it to
 * serialize_computers.
 */
#include "connector/computers_list.h"

#include "connector/app_places.h"
#include "connector/registration_store.h"

namespace connector {

namespace {

using Json = nlohmann::json;

// An absent share becomes null, e.g. a connection whose browser generation is unset.
Json share_or_null(std::optional<ShareState> state)
{
    return state ? Json(std::string(share_state_name(*state))) : Json(nullptr);
}

}

Json serialize_computers(std::vector<ComputerView> const& views, std::optional<AutoPairStatus> const& auto_pairing)
{
    Json computers = Json::array();
    for (auto const& view : views) {
        computers.push_back(Json {
            { "registrationId", view.registration_id },
            { "origin", view.origin },
            { "homeInstanceId", view.home_instance_id },
            { "connectorId", view.connector_id },
            { "name", view.name },
            { "state", view.state },
            { "secretStorage", std::string(secret_storage_name(view.secret_storage)) },
            { "enabled", view.enabled },
            { "capabilitiesReady", view.capabilities_ready },
            { "browserShare", share_or_null(view.browser_share) },
            { "desktopShare", share_or_null(view.desktop_share) },
        });
    }
    // autoPairing stays null until a pass has set a status.
    Json automatic = auto_pairing ? Json { { "state", auto_pairing->state }, { "message", auto_pairing->message } }
                                  : Json(nullptr);
    return Json { { "computers", std::move(computers) }, { "autoPairing", std::move(automatic) } };
}

Result<Json> list_computers(ConnectorApp const& app)
{
    // config_dir_of's result, an error included, is handed to connections_dir; any failure ends
    // the listing through TRY.
    auto dir = TRY(connections_dir(app.identifier, config_dir_of(app)));
    TRY(load_registrations(*app.manager, dir));
    auto [views, auto_pairing] = TRY(snapshot_computers(*app.manager));
    return serialize_computers(views, auto_pairing);
}

}
