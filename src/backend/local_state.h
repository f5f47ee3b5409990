#pragma once

#include "backend/record_file.h"
#include "support/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace backend {

// What the application remembers about the local home between runs (local-server.json in
// the configuration folder). Members in the declared order, which is also the file's order.
struct LocalState {
    bool installed = false;
    bool run = false;
    bool held = false;
    std::optional<std::uint64_t> held_until; // milliseconds since the Unix epoch
    std::optional<std::string> url;
    bool nightly = true; // a missing key means nightly backups are on
    std::optional<std::string> copy_to;
    std::optional<std::string> erased;
    std::optional<std::string> owner_name;
    std::optional<std::string> owner_email;
    std::optional<std::string> public_url;
    std::optional<std::uint16_t> reach_port;

    bool operator==(LocalState const&) const = default;
};

inline constexpr std::string_view local_state_file_name = "local-server.json";

// Strict reading: missing keys take their defaults, unknown keys are ignored, and a repeated
// key, a wrong type (null for a boolean, a negative or fractional heldUntil, a reachPort above
// 65535, a number for a text) or trailing text makes the whole text invalid.
std::optional<LocalState> parse_local_state(std::string_view text);

// All twelve keys in declared order, two-space indentation, null for absent values, no
// line break at the end.
std::string render_local_state(LocalState const& state);

// Never fails: a missing, unreadable or invalid file gives the fallback record, in which
// `installed` and `run` follow whether `<data_dir>/home` is a folder.
LocalState load_local_state(std::filesystem::path const& config_dir, std::filesystem::path const& data_dir);

// Writes the whole record. Takes the record's process-wide lock, so it never interleaves
// with update_local_state.
Result<void> save_local_state(std::filesystem::path const& config_dir, LocalState const& state);

// The only safe way to change some fields from several threads: holds one process-wide lock
// across load, `change` and save, so no concurrent change is lost. `change` answers whether
// to save; its error is returned without saving. The result is the record as it now stands.
// Blocks on the disk; `change` must not block or take other locks.
Result<LocalState> update_local_state(std::filesystem::path const& config_dir, std::filesystem::path const& data_dir,
    std::function<Result<Change>(LocalState&)> const& change);

// Whether the local home is meant to run at `now_ms`: installed, set to run and not held (a hold
// ends at `heldUntil`). `now_ms` is milliseconds since the Unix epoch.
bool local_home_meant_to_run(LocalState const& state, std::uint64_t now_ms);

// Whether `address` is this computer's home as published on the tailnet.
bool is_published_local_address(LocalState const& state, std::string_view address);

}
