/*
 * Implements the start and stop entry points. Starts go through Services::starter, normally onto a
 * connect worker. Each stop counts itself, kills the home and sets the phase under
 * lifecycle_mutex, then hands back a fresh start request.
 */
#include "local_home/home_lifecycle.h"

#include "backend/backend_state.h"
#include "commands/texts.h"
#include "config/app_context.h"
#include "local_home/home_phase.h"
#include "local_home/texts.h"
#include "platform/platform.h"
#include "support/log.h"

namespace local_home {

void connect_local_home_worker(Services& services, StartRequest request)
{
    auto outcome = connect_local_home(services, OpenWindow::Yes, request);
    // Once the application exits, a failure is not reported: what it would reach may be going.
    if (!outcome.is_error() || services.state.is_exiting())
        return;
    auto const& text = outcome.error().user_text;
    support::log_failure(texts::connect_failed_line, outcome.error());
    auto& platform = services.platform;
    auto title = texts::main_title_not_connected(services.app.product_name(), text);
    // The title is copied into the task, and the window is checked on the main thread because it
    // may be gone by the time the task runs.
    platform.post_to_main([&platform, title] {
        if (platform.has_window("main"))
            (void)platform.set_window_title("main", title);
    });
}

void spawn_connect_worker(Services& services, StartRequest request)
{
    services.platform.workers().start(
        std::string(connect_worker_name), [&services, request] { connect_local_home_worker(services, request); });
}

void request_start(Services& services, StartRequest request)
{
    services.starter(services, request);
}

void request_start(Services& services)
{
    request_start(services, services.state.start_request());
}

namespace {

StartRequest stop_holding_lifecycle(Services& services)
{
    // The stop is counted before the kill and the request is read after it, so the returned
    // request is newer than this stop and older starts are dropped.
    services.state.count_home_stop();
    services.backend.stop_home();
    set_local_home_phase(services, "stopped");
    return services.state.start_request();
}

}

StartRequest stop_local_home(Services& services)
{
    std::lock_guard lifecycle(services.state.lifecycle_mutex);
    return stop_holding_lifecycle(services);
}

Result<StartRequest> stop_local_home(Services& services, std::function<Result<void>()> const& record)
{
    std::lock_guard lifecycle(services.state.lifecycle_mutex);
    // A record that fails returns here, before anything is counted or stopped.
    TRY(record());
    return stop_holding_lifecycle(services);
}

void begin_local_home_exit(Services& services)
{
    std::lock_guard lifecycle(services.state.lifecycle_mutex);
    services.state.begin_exit();
}

Result<std::unique_lock<std::mutex>> hold_lifecycle_exclusion(Services& services)
{
    // try_to_lock never waits for a connect flow; the owned lock is moved out to the caller.
    std::unique_lock gate(services.state.connection_gate, std::try_to_lock);
    if (!gate.owns_lock())
        return Error::make(ErrorCode::Busy, std::string(commands::texts::busy), "a connect flow holds the gate");
    return gate;
}

}
