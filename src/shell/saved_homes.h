#pragma once

#include "local_home/services.h"
#include "support/result.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace shell {

// The saved home list as {current, servers}. Main thread.
Result<nlohmann::json> servers_get(local_home::Services&);

// Saves the home as the current one and opens it in the live window: this computer's home
// through a fresh login hand-over (or by starting it), a loopback home directly, any other
// as an https origin with the live window's permission. Main thread; may wait up to the
// loopback client's limits for the hand-over.
Result<void> server_choose(local_home::Services&, std::string_view server, std::optional<std::string> const& page);

// Opens a remote home in the live window under its own run-time permission. Main thread.
Result<void> open_https_home(local_home::Services&, std::string_view address, std::optional<std::string> const& page);

// Forgets a saved home; when it is the one shown, the live window is hidden and emptied.
Result<void> server_remove(local_home::Services&, std::string_view server);

// Signs the live window out of the home it shows, when that is `server`.
Result<void> server_sign_out(local_home::Services&, std::string_view server);

// "dev-live-" and the origin with every character but ASCII letters and digits as "-".
std::string live_capability_identifier(std::string_view origin);

}
