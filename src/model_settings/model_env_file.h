#pragma once

#include "model_settings/profile.h"
#include "support/dotenv.h"
#include "support/result.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>

// The model settings file model.env: the default service as plain NAME="value" entries (the
// home reads them as its environment) and every configured model in one comment line that
// carries a JSON document. It holds API keys: it is always a 0600 file and its values are never
// written to the log.
namespace model_settings {

inline constexpr std::string_view stored_profiles_prefix = "# Parvel model profiles: ";

// The file to read: model.env in the data folder when it is a regular file; else the absolute
// `env_file` of backend.json in the configuration folder when it names a regular file; else
// none. Never fails. Blocks on the disk.
std::optional<std::filesystem::path> model_env_path(
    std::filesystem::path const& config_dir, std::filesystem::path const& data_dir);

// Reads the settings; without a path they read as an empty file. Fails with the unreadable
// text, or with the one "stored list broken" text for every kind of damage. `environment`
// serves the variable substitution of the .env syntax and the legacy base URL.
Result<ModelSettings> load_model_settings(std::optional<std::filesystem::path> const& path,
    support::EnvironmentLookup const& environment = support::process_environment);
Result<ModelSettings> parse_model_settings(
    std::string_view text, support::EnvironmentLookup const& environment = support::process_environment);

// The whole file text: the stored-profiles line, then one entry a line in name order.
std::string render_model_env(Profile const& default_profile, std::span<Profile const> additional,
    std::map<std::string, std::string> const& entries);

// Ids of 1 to 64 letters, digits, "_" or "-", none repeated, at most 20; then the default
// must be one of them.
Result<void> validate_profile_ids(std::span<Profile const> profiles, std::string_view default_id);
bool is_valid_model_id(std::string_view id);

struct ModelWriteOptions {
    // Returns 0 on success and -1 with errno set, as fsync does; tests replace it.
    std::function<int(int fd)> sync_file = [](int fd) { return ::fsync(fd); };
};

// Replaces `path` as a whole by way of a fresh 0600 temporary file beside it, which is written,
// synced, closed and only then renamed over the path; any failure removes the temporary file
// and leaves the old file as it was. Blocks on fsync.
Result<void> write_model_config_atomic(
    std::filesystem::path const& path, std::string_view text, ModelWriteOptions const& options = {});

}
