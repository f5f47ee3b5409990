#pragma once

#include "reach/local_home.h"
#include "reach/tailscale_tool.h"
#include "support/result.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace reach {

// Writes the published address as the whole of `public-url` in the data folder, or removes
// that file (a missing one counts as removed). Blocks on the disk.
Result<void> save_public_url(std::filesystem::path const& data_dir, std::optional<std::string> const& address);

// {"ok": false, "problem": problem}.
nlohmann::json reach_problem(nlohmann::json problem);

// Switches the publication of the local home on the tailnet on or off, records it and restarts
// the local home so it learns its public address; answers {"ok": true, "url": ...} or a reach
// problem, never an error. Switching off withdraws with `serve --https=<port> off` and, when that
// fails, reports {"reason": "serve"} and keeps the publication recorded. Progress goes to the
// pages on `local-server://reach`. Clears the home's `stop` first; the caller holds `reach_busy`.
// Blocks for the whole change: runs on the blocking pool.
nlohmann::json change_local_reach(LocalHome&, bool on, TailscaleOptions const& = default_tailscale_options());

// When a `publicUrl` is recorded: `serve --https=<its port> off` and `public-url` removed, each
// best effort; the record is the caller's to change. Blocks while the tool runs.
void withdraw_publication(LocalHome&, TailscaleOptions const& = default_tailscale_options());

}
