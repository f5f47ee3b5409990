// The local home as tailnet publication sees it.
#include "main/reach_wiring.h"

#include "local_home/home_lifecycle.h"
#include "main/live_settings.h"
#include "main/local_home_wiring.h"

#include <memory>

namespace app {

// phase, app_dirs and ask_restart look the services up again at each call; platform and stop are
// taken from them at registration.
void register_reach_local_home(AppHandle const& app)
{
    auto& services = local_home_services(app);
    app.states().manage("ReachLocalHome",
        std::make_shared<reach::LocalHome>(reach::LocalHome {
            .platform = services.platform,
            .phase = [app] { return local_home_services(app).state.phase(); },
            .stop = services.state.reach_stop,
            .app_dirs = [app] { return local_home_services(app).app_dirs(); },
            .ask_restart =
                [app] {
                    auto& services = local_home_services(app);
                    // ask_restart does not connect by itself. It reads the start request when it
                    // is called and returns a task; the connect flow, with a window, runs only
                    // when that task is called. The task refers to the services, which must still
                    // exist then.
                    return std::function<Result<void>()>([&services, request = services.state.start_request()] {
                        return local_home::connect_local_home(services, local_home::OpenWindow::Yes, request);
                    });
                },
        }));
}

reach::LocalHome& reach_local_home(AppHandle const& app)
{
    return app.state<reach::LocalHome>();
}

reach::TailscaleOptions tailscale_options(AppHandle const& app)
{
    // Only the limits are replaced; every other default stays.
    auto options = reach::default_tailscale_options();
    options.limits = live_settings(app).tailscale_limits;
    return options;
}

}
