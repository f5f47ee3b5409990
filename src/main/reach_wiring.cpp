// The local home as tailnet publication sees it.
#include "main/reach_wiring.h"

#include "main/shell_bridge.h"
#include "shell/home_lifecycle.h"

#include <memory>
#include <mutex>

namespace app {

reach::LocalHome& reach_local_home(AppHandle const& app)
{
    static std::mutex registering;
    std::lock_guard lock(registering);
    if (auto* home = app.states().find<reach::LocalHome>())
        return *home;
    auto& services = shell_services(app);
    auto made = std::make_shared<reach::LocalHome>(reach::LocalHome {
        .platform = services.platform,
        .phase = [app] { return shell_services(app).state.phase(); },
        .stop = services.state.reach_stop,
        .app_dirs = [app] { return shell_services(app).app_dirs(); },
        .ask_restart =
            [app] {
                auto& services = shell_services(app);
                return std::function<Result<void>()>([&services, request = services.state.start_request()] {
                    return shell::connect_local_backend(services, shell::OpenWindow::Yes, request);
                });
            },
    });
    app.states().manage("ReachLocalHome", made);
    return *made;
}

}
