/*
 * Registers the bodies that only touch shared state. Each take command hands a stored slot to the
 * page once and leaves it empty. The two local_server commands only raise flags in the local
 * home's State.
 */
#include "shell/state_commands.h"

namespace shell {

using commands::CommandBodies;
using commands::CommandInput;

using Json = nlohmann::json;

void add_state_commands(CommandBodies& bodies, HostState& host, local_home::State& home)
{
    bodies.sync["pair_link_take"] = [&host](CommandInput const&) -> Result<Json> {
        auto link = host.take_pending_pair_link();
        if (!link)
            return Json(nullptr);
        return Json { { "server", link->server }, { "code", link->code } };
    };
    // Only the welcome window takes the connect link; prefs leaves it for welcome.
    bodies.sync["link_take"] = [&host](CommandInput const& in) -> Result<Json> {
        if (in.window.label != "welcome")
            return Json(nullptr);
        auto link = host.take_pending_link();
        return link ? Json(*link) : Json(nullptr);
    };
    bodies.sync["welcome_mode_take"] = [&host](CommandInput const&) -> Result<Json> {
        auto mode = host.take_welcome_mode();
        return mode ? Json(*mode) : Json(nullptr);
    };
    // Both fields answer null on every call.
    bodies.sync["keep_running"] = [](CommandInput const&) -> Result<Json> {
        return Json { { "autoLogin", nullptr }, { "autoRestart", nullptr } };
    };
    bodies.sync["local_server_cancel"] = [&home](CommandInput const&) -> Result<Json> {
        // This only sets the flag and returns at once; nothing here resets it or waits for the
        // cancel to take effect.
        home.install_cancel.store(true);
        return Json(nullptr);
    };
    bodies.sync["local_server_reach_stop"] = [&home](CommandInput const&) -> Result<Json> {
        home.reach_stop.store(true);
        return Json(nullptr);
    };
}

}
