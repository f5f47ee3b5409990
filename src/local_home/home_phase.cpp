/*
 * Stores the home's phase and pushes a fresh status object to every window, and announces
 * installation steps the same way; each emit is skipped once the application is exiting.
 */
#include "local_home/home_phase.h"

#include "local_home/home_status.h"
#include "platform/platform.h"

namespace local_home {

namespace {

void tell_windows(Services& services)
{
    // Once the application exits, the status is not even built: what it reads may be going.
    if (services.state.is_exiting())
        return;
    // The status is emitted before the phase_changed hook runs, and it is built from the phase
    // just stored.
    services.platform.emit("local-server://status", build_local_home_status(services));
    services.hooks.phase_changed(services.state.phase());
}

}

void set_local_home_phase(Services& services, std::string_view phase)
{
    services.state.set_phase(std::string(phase));
    tell_windows(services);
}

void set_local_home_failing(Services& services, std::string_view failure)
{
    services.state.set_phase("failing", std::string(failure));
    tell_windows(services);
}

void emit_install_step(
    Services& services, std::string_view step, std::string_view state, std::optional<nlohmann::json> reason)
{
    if (services.state.is_exiting())
        return;
    // For example, step "s" with state "t" sends {"step":"s","state":"t"}, and "reason" is added
    // only when one was given.
    nlohmann::json payload { { "step", step }, { "state", state } };
    if (reason)
        payload["reason"] = std::move(*reason);
    services.platform.emit("local-server://step", std::move(payload));
}

}
