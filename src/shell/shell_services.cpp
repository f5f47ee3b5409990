/*
 * Checks at start-up that every hook listed from ShellHooks holds a function. Each hook that is
 * not set is named on standard error before the VERIFY on it.
 */
#include "shell/shell_services.h"

#include <cstdio>

namespace shell {

void verify_hooks(ShellHooks const& hooks)
{
    // Pairs a hook's name with whether its function object has a target, read through its bool
    // conversion.
    struct Hook {
        char const* name;
        bool is_set;
    };
    Hook const all[] = {
        { "open_live_window", static_cast<bool>(hooks.open_live_window) },
        { "live_address", static_cast<bool>(hooks.live_address) },
        { "set_live_address", static_cast<bool>(hooks.set_live_address) },
        { "grant_live_origin", static_cast<bool>(hooks.grant_live_origin) },
        { "spawn_connect_worker", static_cast<bool>(hooks.spawn_connect_worker) },
        { "open_computers_window", static_cast<bool>(hooks.open_computers_window) },
        { "phase_changed", static_cast<bool>(hooks.phase_changed) },
        { "open_live_login", static_cast<bool>(hooks.open_live_login) },
        { "start_connectors", static_cast<bool>(hooks.start_connectors) },
        { "republish", static_cast<bool>(hooks.republish) },
        { "tailscale_state", static_cast<bool>(hooks.tailscale_state) },
        { "change_local_reach", static_cast<bool>(hooks.change_local_reach) },
        { "withdraw_publication", static_cast<bool>(hooks.withdraw_publication) },
    };
    // The name is printed ahead of VERIFY, so it is on standard error when the check fails.
    for (auto const& hook : all) {
        if (!hook.is_set)
            std::fprintf(stderr, "the shell hook %s is not set\n", hook.name);
        VERIFY(hook.is_set);
    }
}

}
