/*
 * Checks at start-up that every hook the local home calls is set, by passing each hook's name and
 * whether it holds a callable to the shared required-hooks check under the label "local home".
 */
#include "local_home/hooks.h"

#include "support/required_hooks.h"

namespace local_home {

void verify_hooks(Hooks const& hooks)
{
    // A std::function converts to true only when it holds a callable, so an empty hook reads
    // false.
    auto set = [](auto const& hook) { return static_cast<bool>(hook); };
    // Only the hooks named in this list are checked, so a hook added to Hooks needs its own entry
    // here.
    support::verify_required_hooks("local home",
        {
            { "open_live_window", set(hooks.open_live_window) },
            { "live_address", set(hooks.live_address) },
            { "set_live_address", set(hooks.set_live_address) },
            { "grant_live_origin", set(hooks.grant_live_origin) },
            { "open_computers_window", set(hooks.open_computers_window) },
            { "phase_changed", set(hooks.phase_changed) },
            { "open_live_login", set(hooks.open_live_login) },
            { "start_connectors", set(hooks.start_connectors) },
            { "republish", set(hooks.republish) },
            { "tailscale_state", set(hooks.tailscale_state) },
            { "change_local_reach", set(hooks.change_local_reach) },
            { "withdraw_publication", set(hooks.withdraw_publication) },
            { "leave_owner_welcome", set(hooks.leave_owner_welcome) },
        });
}

}
