#pragma once

#include "platform/capabilities.h"
#include "shell/shell_services.h"
#include "support/result.h"

#include <string_view>

namespace shell {

// The run-time permission that lets the shell pages of `welcome` and `prefs` listen to events
// ("dev-shell-windows": the application's own pages, core:default). Setup adds it once.
platform::Capability shell_windows_capability();

// The run-time permission that lets the starting page follow the local server's status: the
// application's own pages in `main` and `live` may listen to events, nothing more
// ("dev-starting-page"). Setup adds it once.
platform::Capability starting_page_capability();

// Brings the `welcome` or `prefs` window forward: an existing one is shown, focused and told
// by `window://shown`; a missing one is created on the shell page (visible at once, no event).
// Any other label fails with "没有这个窗口". Main thread.
Result<void> show_shell_window(ShellServices&, std::string_view label);

// Hides `welcome` or `prefs` when it exists; anything else does nothing. Main thread.
void hide_shell_window(ShellServices&, std::string_view label);

// Leaves "add" as the welcome mode and brings the welcome window forward. Main thread.
Result<void> welcome_add(ShellServices&);

// A link the system opened with the application: a pairing link is kept for the computers
// page and opens it; a connect link is kept for the welcome page, which is shown and told by
// `link://pending`; anything else is ignored. Main thread.
void handle_opened_link(ShellServices&, std::string_view text);

}
