/*
 * Connects the local home's code to the rest of the application. live_local_home_hooks binds each
 * hook, through a copy of the application handle, to the live window, the connectors, the tailnet
 * tools or the host's state. register_local_home_services checks those hooks and registers them
 * inside the Services record, alongside a new HostState. The remaining functions look up the two
 * registered states and forward to local_home or shell, so the registration must have run first.
 */
#include "main/local_home_wiring.h"

#include "backend/backend_state.h"
#include "connector/connector_manager.h"
#include "local_home/client_windows.h"
#include "local_home/home_lifecycle.h"
#include "local_home/home_phase.h"
#include "main/connector_wiring.h"
#include "main/live_address.h"
#include "main/live_settings.h"
#include "main/live_window.h"
#include "main/reach_wiring.h"
#include "reach/reach_change.h"
#include "reach/republisher.h"
#include "reach/tailnet_status.h"
#include "shell/saved_homes.h"
#include "shell/shell_windows.h"

#include <memory>

namespace app {

local_home::Hooks live_local_home_hooks(AppHandle const& app)
{
    return local_home::Hooks {
        .open_live_window = [app](std::string const& url) { return open_live_window(app, url); },
        .live_address = [app] { return app.state<LiveAddress>().get_live_address(); },
        .set_live_address
        = [app](std::string address,
              std::uint16_t port) { app.state<LiveAddress>().set_live_address(std::move(address), port); },
        .grant_live_origin =
            [app](std::string const& origin, std::string const& identifier) {
                // Adds the live-window grant for a home's origin under the identifier the local
                // home passes.
                return app.platform().add_capability(live_origin_capability(origin, identifier));
            },
        .open_computers_window = [app] { return open_computers_window(app); },
        .phase_changed = [app](std::string const& phase) { show_starting_page_unless_running(app, phase); },
        .open_live_login
        = [app](std::uint16_t port, std::string const& owner_key) { return open_live_login(app, port, owner_key); },
        .start_connectors = [app] { spawn_connectors_worker(app); },
        .republish =
            [app](std::uint16_t port) {
                // The republisher lets its run go on until the application quits, which is when the
                // connectors are told that it exits.
                auto const exiting = [app] { return app.state<connector::ConnectorManager>().is_exiting(); };
                // Each call spawns a new republisher for the given port, with the tailscale
                // options as they are at that moment.
                reach::spawn_republisher(reach_local_home(app), port, exiting, tailscale_options(app));
            },
        .tailscale_state = [app] { return reach::tailscale_state(tailscale_options(app)); },
        .change_local_reach
        = [app](bool on) { return reach::change_local_reach(reach_local_home(app), on, tailscale_options(app)); },
        .withdraw_publication = [app] { reach::withdraw_publication(reach_local_home(app), tailscale_options(app)); },
        .leave_owner_welcome = [app] { shell::leave_owner_welcome(host_state(app)); },
    };
}

void register_local_home_services(AppHandle const& app)
{
    auto hooks = live_local_home_hooks(app);
    // The hooks are checked before either state is registered.
    local_home::verify_hooks(hooks);
    app.states().manage("HostState", std::make_shared<shell::HostState>());
    // The services take the platform, the local home's state and the backend from states
    // registered earlier, so register_managed_states must have run already. Folders are resolved
    // on each use through the lambdas, while the start limits and the watch interval are read from
    // the settings once, here.
    app.states().manage("LocalHomeServices",
        std::make_shared<local_home::Services>(local_home::Services {
            .platform = app.platform(),
            .state = app.state<local_home::State>(),
            .backend = app.state<backend::Backend>(),
            .app = app.context(),
            .app_dirs = [app] { return resolve_app_dirs(app); },
            .hooks = std::move(hooks),
            .resources_dir = [app] { return resolve_resources_dir(app); },
            .start_limits = live_settings(app).start_limits,
            .home_watch_interval = live_settings(app).home_watch_interval,
        }));
}

local_home::Services& local_home_services(AppHandle const& app)
{
    return app.state<local_home::Services>();
}

shell::HostState& host_state(AppHandle const& app)
{
    return app.state<shell::HostState>();
}

Result<void> show_shell_window(AppHandle const& app, std::string_view label)
{
    return local_home::show_shell_window(local_home_services(app), label);
}

Result<void> open_https_home(AppHandle const& app, std::string_view address)
{
    return shell::open_https_home(local_home_services(app), address, std::nullopt);
}

void handle_opened_link(AppHandle const& app, std::string_view link)
{
    shell::handle_opened_link(local_home_services(app), host_state(app), link);
}

void request_local_home_start(AppHandle const& app)
{
    // Returns at once; the start itself happens on a connect worker.
    local_home::request_start(local_home_services(app));
}

void set_local_home_phase(AppHandle const& app, std::string_view phase)
{
    local_home::set_local_home_phase(local_home_services(app), phase);
}

void set_local_home_failing(AppHandle const& app, std::string_view failure)
{
    local_home::set_local_home_failing(local_home_services(app), failure);
}

}
