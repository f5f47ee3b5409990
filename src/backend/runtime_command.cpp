/*
 * Builds the command lines and environments that start the local runtime server, in packaged or
 * development form, and prepares the per-home port and owner key it needs. The three command
 * builders append server_arguments and pass through set_runtime_env. That function sets the
 * working folder and feature switches, copies allowed model keys from a dotenv file and takes a
 * public URL from a record file. choose_home_port and ensure_owner_key use record files so a home
 * keeps its port and key across starts.
 */
#include "backend/runtime_command.h"

#include "backend/loopback_client.h"
#include "backend/record_file.h"
#include "backend/texts.h"
#include "support/dotenv.h"
#include "support/fd_io.h"
#include "support/home_origin.h"
#include "support/identifiers.h"
#include "support/json_string_field.h"
#include "support/model_env_key.h"
#include "support/private_storage.h"
#include "support/regular_file.h"
#include "support/unique_fd.h"
#include "support/utf8.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace backend {

namespace {

std::string const loopback_host = "127.0.0.1";

std::vector<std::string> server_arguments(std::uint16_t port)
{
    return { "server", "--host", loopback_host, "--port", std::to_string(port) };
}

std::optional<std::uint16_t> parse_recorded_port(std::string_view text)
{
    // Surrounding white space is dropped and a leading '+' accepted, since std::from_chars takes
    // neither; " 8123" plus a newline reads as 8123, "8123abc" fails.
    text = support::utf8::trim_white_space(text);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc {} || end != text.data() + text.size() || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A short reason for the owner-key text, which the user may read.
std::string_view creation_reason(int error)
{
    // Any errno not listed gets the generic not-created text.
    switch (error) {
    case EEXIST:
        return texts::file_exists;
    case EACCES:
    case EPERM:
        return texts::no_permission;
    case ENOSPC:
        return texts::disk_full;
    default:
        return texts::file_not_created;
    }
}

}

Result<std::filesystem::path> check_backend_json_path(std::string_view text, std::string_view key)
{
    auto value = support::json_string_field(text, key);
    // A missing key and a relative or empty path get separate texts that name the key.
    if (!value)
        return Error::make(ErrorCode::InvalidData, texts::backend_json_missing(key));
    std::filesystem::path path(*value);
    if (value->empty() || !path.is_absolute())
        return Error::make(ErrorCode::InvalidData, texts::backend_json_not_absolute(key));
    return path;
}

Result<BackendJson> parse_backend_json(std::string_view text)
{
    BackendJson description;
    // env_file is checked only when its key is present, while python and source must always be
    // present and absolute.
    if (support::json_string_field(text, "env_file"))
        description.env_file = TRY(check_backend_json_path(text, "env_file"));
    description.python = TRY(check_backend_json_path(text, "python"));
    description.source = TRY(check_backend_json_path(text, "source"));
    return description;
}

void set_runtime_env(support::SpawnOptions& command, std::optional<std::filesystem::path> const& env_file,
    ServerPlaces const& places, std::string_view api_token)
{
    auto& env = command.environment;
    command.working_directory = places.home_dir;
    env.set("PYTHONNOUSERSITE", "1");
    env.set("PARVEL_WORKSPACE_SCOPE", "general");
    env.set("PARVEL_ENABLE_BROWSER_CONTROL", "0");
    env.set("PARVEL_APP_UI_DIR", places.ui_dir.string());
    env.set("PARVEL_API_TOKEN", std::string(api_token));
    env.set("PARVEL_SUPERVISOR_PID", std::to_string(::getpid()));
    env.set("PARVEL_IM", "");
    env.set("PARVEL_CRON", "0");
    env.set("PARVEL_HEARTBEAT", "0");

    if (env_file) {
        // An unreadable file is skipped without a word, as is every line that cannot be read.
        if (auto entries = support::read_dotenv_file(*env_file); !entries.is_error()) {
            for (auto& [name, value] : entries.value()) {
                // Only names that model_env_key_allowed accepts are copied into the child's
                // environment.
                if (support::model_env_key_allowed(name))
                    env.set(name, value);
            }
        }
    }

    // Removed after the dotenv copy, so neither the inherited environment nor the file supplies
    // them; callers set the bundled ones again afterwards where they apply.
    for (char const* name : { "PARVEL_BUNDLED_DESKTOP", "PARVEL_BUNDLED_DESKTOP_VERSION",
             "PARVEL_DESKTOP_MODEL_SETTINGS_FILE", "PARVEL_PUBLIC_URL" })
        env.remove(name);

    // The public-url record sits beside the home folder; only an origin that normalizes to https
    // is passed on.
    if (auto text = read_record_file(places.home_dir.parent_path() / "public-url")) {
        auto origin = support::normalize_origin(support::utf8::trim_white_space(*text));
        if (origin && origin->starts_with("https://"))
            env.set("PARVEL_PUBLIC_URL", *origin);
    }

    // The child gets no standard input.
    command.stdin_spec = support::StdioMode::Null;
}

support::SpawnOptions packaged_runtime_command(std::filesystem::path const& runtime,
    std::optional<std::filesystem::path> const& model_settings_file, ServerPlaces const& places, std::uint16_t port,
    std::string_view api_token, std::string_view version)
{
    support::SpawnOptions command;
    command.argv = { runtime.string() };
    command.environment.remove("PARVEL_DESKTOP_MODEL_SETTINGS_FILE");
    for (auto& argument : server_arguments(port))
        command.argv.push_back(std::move(argument));
    command.environment.remove("PYTHONPATH");
    command.environment.remove("PYTHONHOME");
    // set_runtime_env removes the bundled markers and the settings path, so they are set after it;
    // the settings file is also read there as a dotenv source.
    set_runtime_env(command, model_settings_file, places, api_token);
    command.environment.set("PARVEL_BUNDLED_DESKTOP", "1");
    command.environment.set("PARVEL_BUNDLED_DESKTOP_VERSION", std::string(version));
    if (model_settings_file && model_settings_file->is_absolute())
        command.environment.set("PARVEL_DESKTOP_MODEL_SETTINGS_FILE", model_settings_file->string());
    return command;
}

support::SpawnOptions dev_runtime_command(
    BackendJson const& description, ServerPlaces const& places, std::uint16_t port, std::string_view api_token)
{
    support::SpawnOptions command;
    command.argv = { description.python.string(), "-m", "src.runtime_entry" };
    command.environment.remove("PARVEL_DESKTOP_MODEL_SETTINGS_FILE");
    for (auto& argument : server_arguments(port))
        command.argv.push_back(std::move(argument));
    command.environment.set("PYTHONPATH", description.source.string());
    set_runtime_env(command, description.env_file, places, api_token);
    return command;
}

support::SpawnOptions packaged_runtime_env(std::filesystem::path const& runtime, ServerPlaces const& places,
    std::string_view version, std::filesystem::path const& home_variable, std::uint16_t port,
    std::string_view api_token)
{
    // Reuses the packaged command for its argv and working folder, then replaces the inherited
    // environment with a cleared one holding only HOME, PATH and the runtime variables; no dotenv
    // file is read.
    auto command = packaged_runtime_command(runtime, std::nullopt, places, port, api_token, version);
    command.environment = support::Environment::cleared();
    command.environment.set("HOME", home_variable.string());
    command.environment.set("PATH", "/usr/bin:/bin");
    set_runtime_env(command, std::nullopt, places, api_token);
    command.environment.set("PARVEL_BUNDLED_DESKTOP", "1");
    command.environment.set("PARVEL_BUNDLED_DESKTOP_VERSION", std::string(version));
    command.environment.set("PARVEL_TURN_DIGEST", "0");
    return command;
}

Result<std::uint16_t> choose_home_port(std::filesystem::path const& port_file)
{
    if (auto text = read_record_file(port_file)) {
        auto recorded = parse_recorded_port(*text);
        if (recorded && *recorded >= 1024 && !probe_loopback_port(*recorded).is_error())
            return *recorded;
    }
    auto port = TRY(probe_loopback_port(0));
    // A failed write only costs the port's stability across starts.
    if (auto fd = support::open_private_for_writing(port_file, support::WriteStart::Truncate); !fd.is_error())
        (void)support::write_all(fd.value().get(), std::to_string(port));
    return port;
}

Result<std::string> ensure_owner_key(std::filesystem::path const& path)
{
    if (auto text = read_record_file(path)) {
        auto key = support::utf8::trim_white_space(*text);
        // An existing key must be exactly 64 hex digits after trimming; a file that fails this is
        // reported, never replaced.
        if (key.size() != 64 || !std::all_of(key.begin(), key.end(), is_hex_digit))
            return Error::make(ErrorCode::InvalidData, std::string(texts::owner_key_invalid));
        return std::string(key);
    }

    auto key = TRY(support::random_hex_key());
    if (auto made = support::create_private_dirs(path.parent_path()); made.is_error())
        return Error::make(ErrorCode::Io, std::string(texts::file_error), made.error().detail);

    // The key is written to a private temporary file and linked into place, which fails when
    // the file exists: a racing reader never sees an empty or half-written key file.
    auto const temporary
        = path.parent_path() / ("." + path.filename().string() + "-" + TRY(support::new_connector_id()) + ".tmp");
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) {
        int saved = errno;
        return Error::make(ErrorCode::Io, texts::owner_key_unsavable(creation_reason(saved)),
            "open " + temporary.string() + ": " + std::strerror(saved));
    }
    // Declared after a successful open, so every later return, success included, removes the
    // temporary name; after a successful link the key stays reachable under path.
    struct RemoveTemporary {
        std::filesystem::path const& path;
        ~RemoveTemporary() { ::unlink(path.c_str()); }
    } remove_temporary { temporary };
    if (auto written = support::write_all(fd.get(), key); written.is_error())
        return Error::make(
            ErrorCode::Io, std::string(texts::file_error), temporary.string() + ": " + written.error().detail);
    fd.reset();
    // link fails with EEXIST when path already exists, for example when another process created
    // the key meanwhile; creation_reason turns that into the file-exists text.
    if (::link(temporary.c_str(), path.c_str()) != 0) {
        int saved = errno;
        return Error::make(ErrorCode::Io, texts::owner_key_unsavable(creation_reason(saved)),
            "link " + path.string() + ": " + std::strerror(saved));
    }
    return key;
}

}
