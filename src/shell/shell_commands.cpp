/*
 * Fills the command table with the desktop client's host commands. The state-only bodies and the
 * local home's are added first, then the shell's own. Each shell body is a synchronous lambda that
 * reads its arguments by name and forwards them to a shell or local-home function. Bodies with no
 * result of their own answer JSON null on success, and null_or_error turns a failed Result<void>
 * into the command's error. Every lambda captures references, so `services` and `host` must stay
 * alive as long as the table.
 */
#include "shell/shell_commands.h"

#include "config/app_context.h"
#include "local_home/client_windows.h"
#include "local_home/diagnostics.h"
#include "local_home/local_home_commands.h"
#include "platform/platform.h"
#include "shell/saved_homes.h"
#include "shell/shell_windows.h"
#include "shell/state_commands.h"
#include "shell/system_openers.h"
#include "shell/texts.h"

namespace shell {

using commands::CommandBodies;
using commands::CommandInput;

namespace {

using Json = nlohmann::json;

// Keeps the error of a failed Result<void> as the command's error; a success becomes a null
// answer.
Result<Json> null_or_error(Result<void> result)
{
    if (result.is_error())
        return result.release_error();
    return Json(nullptr);
}

}

void add_shell_commands(CommandBodies& bodies, local_home::Services& services, HostState& host)
{
    add_state_commands(bodies, host, services.state);
    local_home::add_local_home_commands(bodies, services);
    auto& s = services;
    // The "os" field is fixed to "linux", and "system" and "graphics" answer null on every call.
    bodies.sync["app_info"] = [&s](CommandInput const&) -> Result<Json> {
        return Json {
            { "version", s.app.version_text() },
            { "os", "linux" },
            { "arch", local_home::machine_architecture() },
            { "system", nullptr },
            { "graphics", nullptr },
        };
    };
    bodies.sync["quit_app"] = [&s](CommandInput const&) -> Result<Json> {
        s.platform.exit(0);
        return Json(nullptr);
    };
    bodies.sync["servers_get"] = [&s](CommandInput const&) { return servers_get(s); };
    bodies.sync["show_window"] = [&s](CommandInput const& in) {
        return null_or_error(local_home::show_shell_window(s, in.args.text("name")));
    };
    // Unlike show_window, this body reports nothing about the hide and answers null every time.
    bodies.sync["hide_window"] = [&s](CommandInput const& in) -> Result<Json> {
        local_home::hide_shell_window(s, in.args.text("name"));
        return Json(nullptr);
    };
    bodies.sync["welcome_add"] = [&s, &host](CommandInput const&) { return null_or_error(welcome_add(s, host)); };
    bodies.sync["open_external"]
        = [&s](CommandInput const& in) { return null_or_error(open_external(s, in.args.text("url"))); };
    bodies.sync["reveal_folder"]
        = [&s](CommandInput const& in) { return null_or_error(reveal_folder(s, in.args.text("path"))); };
    bodies.sync["tailscale_open"]
        = [&s](CommandInput const& in) { return null_or_error(tailscale_open(s, in.args.optional_text("page"))); };
    // A missing "page" argument reaches server_choose as an empty optional.
    bodies.sync["server_choose"] = [&s](CommandInput const& in) {
        return null_or_error(server_choose(s, in.args.text("server"), in.args.optional_text("page")));
    };
    bodies.sync["server_remove"]
        = [&s](CommandInput const& in) { return null_or_error(server_remove(s, in.args.text("server"))); };
    bodies.sync["server_sign_out"]
        = [&s](CommandInput const& in) { return null_or_error(server_sign_out(s, in.args.text("server"))); };
}

}
