#pragma once

#include "local_home/services.h"
#include "platform/capabilities.h"
#include "support/result.h"

#include <string_view>

namespace local_home {

// The desktop client's windows, `welcome` and `prefs`, which the local home shows too (an erase
// brings the welcome window forward, a move hides it and shows it again).

// The run-time permission that lets the shell pages of `welcome` and `prefs` listen to events
// ("dev-shell-windows": the application's own pages, core:default). Setup adds it once.
platform::Capability shell_windows_capability();

// Brings the `welcome` or `prefs` window forward: an existing one is shown, focused and told
// by `window://shown`; a missing one is created on the shell page (visible at once, no event).
// Any other label fails with "没有这个窗口". Main thread.
Result<void> show_shell_window(Services&, std::string_view label);

// Hides `welcome` or `prefs` when it exists; anything else does nothing. Main thread.
void hide_shell_window(Services&, std::string_view label);

}
