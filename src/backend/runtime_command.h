#pragma once

#include "support/process.h"
#include "support/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace backend {

// The development description of the runtime (backend.json in the configuration folder).
struct BackendJson {
    std::filesystem::path python;
    std::filesystem::path source;
    std::optional<std::filesystem::path> env_file;
};

// Reads `env_file` (optional), then `python` and `source` (required); each value must be an
// absolute path. The first failing key names the error. A plain text search, not a JSON parse.
Result<BackendJson> parse_backend_json(std::string_view text);

// The value of `key` as an absolute path, or the missing-key / not-absolute text.
Result<std::filesystem::path> check_backend_json_path(std::string_view text, std::string_view key);

// Where a local home server lives and what it is given.
struct ServerPlaces {
    std::filesystem::path home_dir; // working folder; backend.port and public-url lie beside it
    std::filesystem::path ui_dir; // handed over as PARVEL_APP_UI_DIR
};

// The common part of every server command: working folder, the fixed PARVEL_ variables, the
// model entries of `env_file` that pass the model-name filter (an unreadable file or line is
// skipped), PARVEL_PUBLIC_URL only from an https `public-url` beside the home, and standard
// input null. Never fails.
void set_runtime_env(support::SpawnOptions& command, std::optional<std::filesystem::path> const& env_file,
    ServerPlaces const& places, std::string_view api_token);

// The packaged runtime: `<runtime> server --host 127.0.0.1 --port <port>` in the application's
// environment without PYTHONPATH and PYTHONHOME, marked as the bundled desktop home.
support::SpawnOptions packaged_runtime_command(std::filesystem::path const& runtime,
    std::optional<std::filesystem::path> const& model_settings_file, ServerPlaces const& places, std::uint16_t port,
    std::string_view api_token, std::string_view version);

// The runtime from source: `<python> -m src.runtime_entry server ...` with PYTHONPATH = source.
support::SpawnOptions dev_runtime_command(
    BackendJson const& description, ServerPlaces const& places, std::uint16_t port, std::string_view api_token);

// The acceptance check's server: the packaged command in a cleared environment that holds only
// HOME, PATH=/usr/bin:/bin, the common variables and the bundled-desktop marks.
support::SpawnOptions packaged_runtime_env(std::filesystem::path const& runtime, ServerPlaces const& places,
    std::string_view version, std::filesystem::path const& home_variable, std::uint16_t port,
    std::string_view api_token);

// Keeps the port recorded in `port_file` when it is 1024 or more and can be bound right now;
// otherwise takes a port from the system and records it (a failed write is ignored).
Result<std::uint16_t> choose_home_port(std::filesystem::path const& port_file);

// The owner key: an existing file must hold 64 hexadecimal characters (surrounding white
// space allowed) and is never replaced; an unreadable one is created new (0600) with a fresh
// key. Two callers racing to create it cannot both win.
Result<std::string> ensure_owner_key(std::filesystem::path const& path);

}
