#pragma once

#include "connector/computers_ui.h"
#include "connector/connector_app.h"
#include "support/result.h"

#include <filesystem>
#include <string>

namespace connector {

// task-browser.enabled beside the connections folder, in the configuration folder itself.
std::filesystem::path task_browser_marker_path(std::filesystem::path const& connections_dir);

// On: an empty regular file (a link is not followed); off: nothing there; anything else fails.
Result<bool> read_task_browser_marker(std::filesystem::path const& path);
// Creates the empty marker (mode 0600) or removes it; the same state touches nothing.
Result<void> write_task_browser_marker(std::filesystem::path const& path, bool enabled);

// The body of task_browser_enabled (main thread, no lock).
Result<bool> task_browser_enabled(ConnectorApp const&);
// The body of task_browser_set: turning it on asks the user first; both directions check the
// calling window again before the marker changes. Holds config_lock throughout.
Result<void> set_task_browser(ConnectorApp const&, ComputersUi const&, bool enabled, std::string const& window_label);

}
