#pragma once

#include "local_home/services.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace local_home {

// Whether the resources hold the packaged home runtime. Blocks on the disk; any thread.
bool runtime_is_bundled(Services&);

// The folder an erase would move the home into now: "erased-<seconds>" in the data folder, or,
// when that already exists, the first free "erased-<seconds>-<n>" from n = 2.
std::filesystem::path next_erased_folder(std::filesystem::path const& data_dir, std::uint64_t now_ms);

// The local home's status object (what local_server_status answers), keys in byte order; `{}`
// when the folders cannot be resolved.
// `failure` holds the last start's error text while the phase is "failing", else null;
// `localOrigin` the origin the installed home is recorded at, running or not; `sequence` grows
// with every status made (State::read_phase_for_status), so a page keeps the newest it saw.
// Reads the records fresh. While a public address is recorded, `tailnetDown` is the tailnet's
// last known state (up until first asked) and the tailnet is asked again on a thread of its own;
// a changed answer sends a fresh status to every window as `local-server://status`. Blocks on
// the disk only; any thread.
nlohmann::json build_local_home_status(Services&);

// The name tailnet questions of the status run under in the platform's workers.
inline constexpr std::string_view tailnet_check_worker_name = "tailnet-check";

}
