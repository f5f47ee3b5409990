/*
 * Builds the starting page's permission and routes welcome-window and opened-link requests. The
 * welcome mode or link is stored in HostState first, and a window is brought forward after, so the
 * page that opens finds it waiting to take.
 */
#include "shell/shell_windows.h"

#include "local_home/client_windows.h"
#include "platform/platform.h"
#include "shell/opened_link.h"
#include "shell/texts.h"
#include "support/log.h"

namespace shell {

platform::Capability starting_page_capability()
{
    return platform::Capability {
        .identifier = "dev-starting-page",
        .windows = { "main", "live" },
        .app_pages = true,
        .remote_urls = {},
        .permissions = { "core:event:allow-listen", "core:event:allow-unlisten" },
    };
}

Result<void> welcome_add(local_home::Services& services, HostState& host)
{
    // The mode is stored before the window is shown, so the welcome page can read it through
    // welcome_mode_take once it loads.
    host.set_welcome_mode("add");
    return local_home::show_shell_window(services, "welcome");
}

void leave_owner_welcome(HostState& host)
{
    host.set_welcome_mode("owner");
}

void handle_opened_link(local_home::Services& services, HostState& host, std::string_view text)
{
    // A pairing link is tried first; text that parses as one never reaches the connect-link check.
    if (auto pair = parse_pair_link(text)) {
        host.store_pair_link(std::move(*pair));
        // A failed open is only logged, and the stored pair link stays for a later take.
        if (auto opened = services.hooks.open_computers_window(); opened.is_error())
            support::log_failure(texts::computers_window_unopened_line, opened.error());
        return;
    }
    if (auto link = parse_connect_link(text)) {
        host.store_pending_link(std::move(*link));
        if (auto shown = local_home::show_shell_window(services, "welcome"); shown.is_error())
            support::log_failure(texts::welcome_window_unopened_line, shown.error());
        // Emitted even when showing the window failed, so an already open welcome page still
        // learns a link waits.
        services.platform.emit("link://pending", nullptr);
    }
}

}
