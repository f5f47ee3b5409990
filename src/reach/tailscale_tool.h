#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace reach {

using namespace std::chrono_literals;

// The time limits of the Tailscale runs; tests shrink them.
struct TailscaleLimits {
    std::chrono::milliseconds status = 3s; // `status --json` and `serve status --json`
    std::chrono::milliseconds serve = 30s; // `serve` while no login address was seen
    std::chrono::milliseconds serve_login = 600s; // `serve` once one was seen, from its start
    std::chrono::milliseconds serve_poll = 200ms; // how often a running `serve` is looked at
    std::chrono::milliseconds off = 30s; // `serve --https=<port> off`
};

// Where the tool is and how long it may take.
struct TailscaleOptions {
    std::function<std::optional<std::filesystem::path>()> locate;
    TailscaleLimits limits = {};
};

// `tailscale` on the search path (with the user's home folders from HOME). This system has no
// Tailscale application folder to fall back on.
std::optional<std::filesystem::path> locate_tailscale();

// Whether the Tailscale application is installed; there is no such folder on this system.
inline constexpr bool tailscale_app_installed = false;

TailscaleOptions default_tailscale_options();

// One finished run. Standard output and standard error are kept apart: JSON is read from
// standard output alone, while a search for words looks at both (`text`).
struct TailscaleRun {
    bool success = false; // exit status 0
    std::string out;
    std::string err;

    std::string text() const { return out + err; }
};

// Runs the tool with `args`, TAILSCALE_BE_CLI=1 and no standard input, reading both pipes at
// once so neither can stall it. None when the tool is missing, does not start or is still
// running after `limit` (it is then killed and reaped). Blocks.
std::optional<TailscaleRun> run_tailscale(
    TailscaleOptions const&, std::vector<std::string> const& args, std::chrono::milliseconds limit);

}
