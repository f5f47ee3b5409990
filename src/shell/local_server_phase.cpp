/*
 * Publishes local server phase changes to the windows, stops the home, and takes the connection
 * gate for lifecycle work. Each phase setter stores the phase first and then emits a freshly built
 * status and calls the phase hook, so listeners always read the new phase.
 */
#include "shell/local_server_phase.h"

#include "backend/backend_state.h"
#include "commands/texts.h"
#include "platform/platform.h"
#include "shell/texts.h"

namespace shell {

namespace {

void tell_windows(ShellServices& services)
{
    // Once the application exits, the status is not even built: what it reads may be going.
    if (services.state.is_exiting())
        return;
    // The status is built after the phase was stored, so its `phase` key already shows the change.
    services.platform.emit("local-server://status", services.hooks.local_server_status());
    services.hooks.phase_changed(services.state.phase());
}

}

void set_local_server_phase(ShellServices& services, std::string_view phase)
{
    services.state.set_phase(std::string(phase));
    tell_windows(services);
}

void set_local_server_failing(ShellServices& services, std::string_view failure)
{
    services.state.set_phase("failing", std::string(failure));
    tell_windows(services);
}

StartRequest stop_local_server(ShellServices& services)
{
    // The lifecycle mutex keeps the counted stop, the backend stop and the phase change together,
    // so the start request read at the end is the one right after this stop.
    std::lock_guard lifecycle(services.state.lifecycle_mutex);
    services.state.count_home_stop();
    services.backend.stop_backend();
    set_local_server_phase(services, "stopped");
    return services.state.start_request();
}

Result<std::unique_lock<std::mutex>> hold_lifecycle_exclusion(ShellServices& services)
{
    // The gate is tried without waiting; a lock that does not own its mutex means a connect flow
    // holds it, and the caller gets the busy text instead.
    auto gate = services.hooks.try_hold_connection_gate();
    if (!gate.owns_lock())
        return Error::make(ErrorCode::Busy, std::string(commands::texts::busy), "a connect flow holds the gate");
    return gate;
}

void emit_install_step(
    ShellServices& services, std::string_view step, std::string_view state, std::optional<nlohmann::json> reason)
{
    if (services.state.is_exiting())
        return;
    nlohmann::json payload { { "step", step }, { "state", state } };
    if (reason)
        payload["reason"] = std::move(*reason);
    services.platform.emit("local-server://step", std::move(payload));
}

}
