#pragma once

#include "local_home/services.h"
#include "support/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace shell {

// Hands an http or https address to the system's default browser. Main thread.
Result<void> open_external(local_home::Services&, std::string_view url);

// Shows a file or folder of the application's own data in the file manager; the path is
// resolved (links followed) and must lie inside the data folder. Whether the file manager
// managed to show it is not known. Main thread.
Result<void> reveal_folder(local_home::Services&, std::string_view path);

// Opens Tailscale's DNS settings ("https") or its download page (anything else: this system
// has no Tailscale application to start). Main thread.
Result<void> tailscale_open(local_home::Services&, std::optional<std::string> const& page);

}
