/*
 * Reports the canary channel's state from the enrollment marker alone. It also decides whether the
 * start-up check runs, looking at the machine credential markers when the machine is not enrolled.
 */
#include "gray_update/gray_state.h"

#include "gray_update/gray_credentials.h"
#include "gray_update/wire_constants.h"

namespace gray_update {

Result<nlohmann::json> gray_update_state(GrayEnvironment const& environment)
{
    nlohmann::json state
        = { { "supported", environment.production }, { "enrolled", false }, { "version", environment.version } };
    if (!environment.production)
        return state;
    auto marker = TRY(marker_path(environment, enrollment_secret));
    state["enrolled"] = TRY(gray_marker_exists(marker));
    state["platform"] = platform_name();
    return state;
}

bool uses_gray_channel(GrayEnvironment const& environment)
{
    if (!environment.production)
        return false;
    auto state = gray_update_state(environment);
    // Any doubt counts as yes. A state error, an enrolled machine, an unresolvable path or a
    // failing marker check each return true, so only a clear "nothing stored" skips the check.
    if (state.is_error() || state.value()["enrolled"] == true)
        return true;
    auto seed = marker_path(environment, machine_seed_secret);
    auto token = marker_path(environment, machine_token_secret);
    if (seed.is_error() || token.is_error())
        return true;
    auto present = machine_credentials_present(seed.value(), token.value());
    return present.is_error() || present.value();
}

}
