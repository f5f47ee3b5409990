/*
 * Carries out the application's first steps once the loop is ready. Any TRY that fails returns its
 * error and ends start-up there. Non-fatal failures, such as private folders or a remote home that
 * will not open, are logged instead and setup goes on.
 */
#include "main/setup.h"

#include "backend/local_state.h"
#include "backend/server_list.h"
#include "backend/startup_target.h"
#include "local_home/client_windows.h"
#include "local_home/hold_timer.h"
#include "main/app_menu.h"
#include "main/connector_wiring.h"
#include "main/gray_wiring.h"
#include "main/live_settings.h"
#include "main/live_texts.h"
#include "main/local_home_wiring.h"
#include "main/update_wiring.h"
#include "main/window_helpers.h"
#include "shell/shell_windows.h"
#include "support/app_dirs.h"
#include "support/log.h"

namespace app {

Result<void> setup_app(AppHandle const& app)
{
    auto& platform = app.platform();
    bool const production = app.context().is_production();
    platform.set_app_menu(build_app_submenu(production));
    TRY(platform.add_capability(local_home::shell_windows_capability()));
    TRY(platform.add_capability(shell::starting_page_capability()));

    auto resources = TRY(resolve_resources_dir(app));
    std::error_code error;
    // The error-code overload keeps a failed check from throwing, and such a failure counts as no
    // runtime.
    bool const has_runtime = std::filesystem::is_regular_file(resources / "runtime" / "lumaqcode-runtime", error);
    if (production && !has_runtime)
        return Error::make(ErrorCode::NotFound, std::string(texts::production_runtime_missing), resources.string());

    auto dirs = TRY(resolve_app_dirs(app));
    // Failing to make the folders private is logged and does not stop start-up.
    if (auto made = support::make_app_dirs_private(dirs); made.is_error())
        support::log_error("make the application's folders private", made.error());

    spawn_connectors_worker(app);

    auto& home_services = local_home_services(app);
    // One clock reading serves both the start target and the hold, so the two agree on the present
    // moment.
    auto const now = home_services.clock.now_ms();
    auto const recorded = backend::load_local_state(dirs.config_dir, dirs.data_dir);
    auto target = backend::startup_target(backend::load_server_list(dirs.config_dir), recorded, now);
    local_home::resume_recorded_hold(home_services, recorded, now);
    switch (target.kind) {
    case backend::StartPage::Kind::Remote:
        // A remote home that will not open falls back to the welcome window; only a failure to
        // show that window stops setup.
        if (auto opened = open_https_home(app, target.origin); opened.is_error()) {
            support::log_failure(texts::home_unopened_line(target.origin), opened.error());
            TRY(show_shell_window(app, "welcome"));
        }
        break;
    case backend::StartPage::Kind::Local:
        // Without the runtime, which only a non-production build gets past the check above, a
        // fixed preview page opens at 1440 by 960. The local home is still asked to start.
        if (has_runtime)
            TRY(open_starting_window(app));
        else
            TRY(open_or_focus_window(
                app, "main", std::string(texts::preview_page), std::string(texts::preview_title), 1440, 960));
        request_local_home_start(app);
        break;
    case backend::StartPage::Kind::Welcome:
        TRY(show_shell_window(app, "welcome"));
        break;
    }

    // Runs last, after the first window is up.
    if (production && uses_gray_channel(app))
        spawn_update_check(app, false);
    return {};
}

}
