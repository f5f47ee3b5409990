/*
 * Reads, parses, renders and writes the model settings env file. Loading finds the path, reads it
 * with a size cap and a UTF-8 check, keeps only allowed dotenv keys, then uses either the single
 * stored-profiles line or the legacy single profile. In the stored form the default profile lives
 * in the plain entries and the additional ones in the JSON line; render_model_env writes both in
 * that shape, and write_model_config_atomic puts the text in place through a private temporary
 * file and a rename.
 */
#include "model_settings/model_env_file.h"

#include "backend/record_file.h"
#include "backend/runtime_command.h"
#include "model_settings/texts.h"
#include "support/dotenv.h"
#include "support/fd_io.h"
#include "support/json.h"
#include "support/model_env_key.h"
#include "support/private_storage.h"
#include "support/regular_file.h"
#include "support/unique_fd.h"
#include "support/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

namespace model_settings {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Base URL given to a legacy profile that has a key but no base in the file or the process
// environment.
constexpr std::string_view legacy_default_base_url = "https://api.openai.com/v1";
// The home reads the same file with the same cap (set_runtime_env).
constexpr std::size_t settings_file_limit = support::dotenv_file_limit;

bool is_file(fs::path const& path)
{
    // The error_code overload turns a missing or unreadable path into false instead of throwing.
    std::error_code error;
    return fs::is_regular_file(path, error);
}

Error broken(std::string detail)
{
    // Every structural fault of the stored form is one InvalidData error with the same user text;
    // only the detail differs.
    return Error::make(ErrorCode::InvalidData, std::string(texts::stored_list_broken), std::move(detail));
}

std::string trimmed(std::string_view text)
{
    return std::string(support::utf8::trim_white_space(text));
}

Result<std::string> read_settings_text(fs::path const& path)
{
    // Never waits: a FIFO in the file's place cannot be read, like any other unreadable file.
    auto read = support::read_regular_file(path, settings_file_limit, support::FinalLink::Follow);
    // Read failures become Io errors with the unreadable text, keeping the reader's detail.
    if (read.is_error())
        return Error::make(ErrorCode::Io, std::string(texts::file_unreadable), read.error().detail);
    auto text = read.release_value();
    if (!support::utf8::is_valid(text))
        return Error::make(ErrorCode::InvalidData, std::string(texts::file_unreadable), "not UTF-8: " + path.string());
    return text;
}

// The text after the prefix of the one stored-profiles line, if there is one.
Result<std::optional<std::string>> find_stored_profiles_line(std::string_view text)
{
    std::optional<std::string> found;
    std::size_t start = 0;
    // Using <= lets the segment after a final newline be checked too: "a\nb" yields "a" and "b",
    // "a\n" yields "a" and "".
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Only a line ended by '\n' loses a trailing '\r', so "X\r\n" gives "X" while a final
        // unterminated "X\r" keeps it.
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.starts_with(stored_profiles_prefix)) {
            // A second matching line fails the whole parse instead of one of them winning.
            if (found)
                return broken("a second stored-profiles line");
            found = std::string(line.substr(stored_profiles_prefix.size()));
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return found;
}

std::optional<std::string> string_member(Json const& object, char const* key)
{
    auto it = object.find(key);
    // A missing member and a non-string one are treated alike.
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

struct StoredProfiles {
    std::string default_id;
    std::vector<Profile> additional;
};

Result<StoredProfiles> parse_stored_profiles(std::string_view document)
{
    auto parsed = support::parse_json_strict(document);
    if (parsed.is_error())
        return broken("stored profiles are not JSON");
    auto const& json = parsed.value();
    if (!json.is_object())
        return broken("stored profiles are not an object");
    auto version = json.find("version");
    // The version must be present and read as unsigned 1; any other value or type is broken.
    if (version == json.end() || support::json_as_unsigned(*version) != 1u)
        return broken("stored profiles version is not 1");
    StoredProfiles stored;
    auto default_id = string_member(json, "default_id");
    auto additional = json.find("additional");
    // An empty additional array is accepted, giving only the default profile.
    if (!default_id || additional == json.end() || !additional->is_array())
        return broken("stored profiles lack default_id or additional");
    stored.default_id = *default_id;
    for (auto const& item : *additional) {
        if (!item.is_object())
            return broken("a stored profile is not an object");
        auto id = string_member(item, "id");
        auto base_url = string_member(item, "base_url");
        auto model = string_member(item, "model");
        auto api_key = string_member(item, "api_key");
        // All four members must be strings; members not read here are ignored.
        if (!id || !base_url || !model || !api_key)
            return broken("a stored profile lacks a field");
        Profile profile { *id, *base_url, *model, *api_key, std::nullopt };
        // custom_headers may be absent or null, both meaning no headers, or a string; any other
        // type is broken.
        if (auto headers = item.find("custom_headers"); headers != item.end() && !headers->is_null()) {
            if (!headers->is_string())
                return broken("custom_headers is not a string");
            profile.custom_headers = headers->get<std::string>();
        }
        stored.additional.push_back(std::move(profile));
    }
    return stored;
}

std::optional<std::string> entry(ModelSettings const& settings, std::string const& name)
{
    auto it = settings.entries.find(name);
    if (it == settings.entries.end())
        return std::nullopt;
    return it->second;
}

// A file without a stored-profiles line: at most one profile, "existing".
void read_legacy_profile(ModelSettings& settings, support::EnvironmentLookup const& environment)
{
    auto process_base = environment("OPENAI_API_BASE");
    // A process OPENAI_API_BASE that is not valid UTF-8 is dropped before use.
    if (process_base && !support::utf8::is_valid(*process_base))
        process_base.reset();
    // A file with no allowed entries yields no profile at all.
    if (settings.entries.empty())
        return;
    auto key = entry(settings, "OPENAI_API_KEY").value_or("");
    std::string base_url;
    // With a non-blank key the base is the file's value trimmed, else the process value trimmed,
    // else the legacy default; a blank file value such as "  " also ends at the default. Without a
    // key the file value is taken untrimmed and the process value is not consulted.
    if (!trimmed(key).empty()) {
        auto base = entry(settings, "OPENAI_API_BASE");
        base_url = base ? trimmed(*base) : (process_base ? trimmed(*process_base) : std::string());
        if (base_url.empty())
            base_url = legacy_default_base_url;
    } else {
        base_url = entry(settings, "OPENAI_API_BASE").value_or("");
    }
    std::string model;
    // The first non-blank value in this name order wins, kept untrimmed.
    for (auto const* name : { "DEFAULT_MODEL", "OPENAI_MODEL", "PARVEL_MODEL" }) {
        if (auto value = entry(settings, name); value && !trimmed(*value).empty()) {
            model = *value;
            break;
        }
    }
    // No profile when all three are blank, even if other entries such as custom headers exist.
    if (trimmed(base_url).empty() && trimmed(model).empty() && trimmed(key).empty())
        return;
    settings.profiles.push_back({ "existing", base_url, model, key, entry(settings, "OPENAI_CUSTOM_HEADERS") });
}

std::string escape_value(std::string_view value)
{
    std::string out;
    out.reserve(value.size() + 2);
    // Backslash, double quote and dollar get a backslash before them for the double-quoted values
    // written below; every other byte is copied unchanged.
    for (char c : value) {
        if (c == '\\' || c == '"' || c == '$')
            out += '\\';
        out += c;
    }
    return out;
}

nlohmann::ordered_json profile_json(Profile const& profile)
{
    nlohmann::ordered_json json;
    json["id"] = profile.id;
    json["base_url"] = profile.base_url;
    json["model"] = profile.model;
    json["api_key"] = profile.api_key;
    // Headers are written only when set, so a profile without them reads back with none.
    if (profile.custom_headers)
        json["custom_headers"] = *profile.custom_headers;
    return json;
}

std::string temporary_name()
{
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // Process id plus wall-clock nanoseconds, a negative clock clamped to 0; a name that already
    // exists makes the exclusive open below fail.
    return ".model-" + std::to_string(::getpid()) + "-" + std::to_string(nanoseconds < 0 ? 0 : nanoseconds) + ".tmp";
}

Error not_saved(std::string_view step, fs::path const& path, int error_number)
{
    return Error::make(ErrorCode::Io, std::string(texts::file_not_saved),
        std::string(step) + " " + path.string() + ": " + std::strerror(error_number));
}

}

std::optional<fs::path> model_env_path(fs::path const& config_dir, fs::path const& data_dir)
{
    // A regular file at data_dir/model.env wins; otherwise backend.json's env_file is used only if
    // it names a regular file.
    if (is_file(data_dir / "model.env"))
        return data_dir / "model.env";
    auto text = backend::read_record_file(config_dir / "backend.json");
    if (!text)
        return std::nullopt;
    auto env_file = backend::check_backend_json_path(*text, "env_file");
    if (env_file.is_error() || !is_file(env_file.value()))
        return std::nullopt;
    return env_file.release_value();
}

bool is_valid_model_id(std::string_view id)
{
    // One to 64 ASCII letters, digits, underscores or hyphens: "work-1" passes, "" and "a.b" do
    // not.
    if (id.empty() || id.size() > 64)
        return false;
    for (char c : id) {
        bool allowed
            = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!allowed)
            return false;
    }
    return true;
}

Result<void> validate_profile_ids(std::span<Profile const> profiles, std::string_view default_id)
{
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        auto const& id = profiles[i].id;
        // Any profile at or past profile_limit fails, whatever its id, as does an invalid or
        // repeated id.
        if (i >= profile_limit || !is_valid_model_id(id) || !seen.insert(id).second)
            return Error::make(ErrorCode::InvalidData, std::string(texts::model_list_invalid), "profile ids");
    }
    // Checked after the loop: the default id must be one of the profile ids.
    if (!seen.contains(default_id))
        return Error::make(ErrorCode::InvalidData, std::string(texts::choose_default), "default id not among the ids");
    return {};
}

Result<ModelSettings> parse_model_settings(std::string_view text, support::EnvironmentLookup const& environment)
{
    ModelSettings settings;
    // Entries whose names model_env_key_allowed rejects are dropped; the stored-profiles line is
    // looked for in the raw text, not among the entries.
    for (auto& [name, value] : support::parse_dotenv(text, environment)) {
        if (support::model_env_key_allowed(name))
            settings.entries[name] = std::move(value);
    }
    auto line = TRY(find_stored_profiles_line(text));
    if (!line) {
        read_legacy_profile(settings, environment);
        return settings;
    }
    auto stored = TRY(parse_stored_profiles(*line));
    auto base_url = entry(settings, "OPENAI_API_BASE");
    auto model = entry(settings, "DEFAULT_MODEL");
    auto key = entry(settings, "OPENAI_API_KEY");
    // The stored form needs the three default entries; only custom headers may be missing.
    if (!base_url || !model || !key)
        return broken("a default entry is missing");
    // The default profile comes first, built from the plain entries with the stored id, then the
    // additional ones in stored order.
    settings.profiles.push_back(
        { stored.default_id, *base_url, *model, *key, entry(settings, "OPENAI_CUSTOM_HEADERS") });
    for (auto& profile : stored.additional)
        settings.profiles.push_back(std::move(profile));
    // Invalid ids are reported as a broken file, not with the validation's own texts.
    if (validate_profile_ids(settings.profiles, stored.default_id).is_error())
        return broken("stored ids are invalid");
    return settings;
}

Result<ModelSettings> load_model_settings(
    std::optional<fs::path> const& path, support::EnvironmentLookup const& environment)
{
    std::string text;
    // No path means empty text, which parses to no entries and no profiles.
    if (path)
        text = TRY(read_settings_text(*path));
    return parse_model_settings(text, environment);
}

std::string render_model_env(Profile const& default_profile, std::span<Profile const> additional,
    std::map<std::string, std::string> const& entries)
{
    auto values = entries;
    // The other model names are dropped so DEFAULT_MODEL alone carries the default model.
    values.erase("OPENAI_MODEL");
    values.erase("PARVEL_MODEL");
    values["OPENAI_API_BASE"] = default_profile.base_url;
    values["DEFAULT_MODEL"] = default_profile.model;
    values["OPENAI_API_KEY"] = default_profile.api_key;
    // Without headers an old OPENAI_CUSTOM_HEADERS entry is removed instead of being kept.
    if (default_profile.custom_headers)
        values["OPENAI_CUSTOM_HEADERS"] = *default_profile.custom_headers;
    else
        values.erase("OPENAI_CUSTOM_HEADERS");

    nlohmann::ordered_json stored;
    stored["version"] = 1;
    stored["default_id"] = default_profile.id;
    stored["additional"] = nlohmann::ordered_json::array();
    for (auto const& profile : additional)
        stored["additional"].push_back(profile_json(profile));

    // Compact JSON escapes every control character, so the document stays on its one line.
    std::string text(stored_profiles_prefix);
    // The replace handler swaps invalid UTF-8 in strings for U+FFFD instead of throwing.
    text += stored.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    text += '\n';
    // The map keeps the names sorted, so after the stored-profiles line the entries are written in
    // name order.
    for (auto const& [name, value] : values)
        text += name + "=\"" + escape_value(value) + "\"\n";
    return text;
}

Result<void> write_model_config_atomic(fs::path const& path, std::string_view text, ModelWriteOptions const& options)
{
    auto parent = path.parent_path();
    // A bare "model.env" has an empty parent and is refused before anything is created.
    if (parent.empty() || !path.has_filename())
        return Error::make(
            ErrorCode::InvalidData, std::string(texts::config_dir_invalid), "no parent: " + path.string());
    if (auto made = support::create_private_dirs(parent); made.is_error())
        return Error::make(ErrorCode::Io, std::string(texts::config_dir_not_created), made.error().detail);

    auto temporary = parent / temporary_name();
    // O_EXCL and O_NOFOLLOW make the open fail on an existing file or symlink at the temporary
    // name instead of writing through it.
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.is_valid())
        return not_saved("open", temporary, errno);

    auto finish = [&]() -> Result<void> {
        // The mode is set outright, so a narrow umask cannot leave another one.
        if (::fchmod(fd.get(), 0600) != 0)
            return not_saved("fchmod", temporary, errno);
        if (auto written = support::write_all(fd.get(), text); written.is_error())
            return Error::make(
                ErrorCode::Io, std::string(texts::file_not_saved), temporary.string() + ": " + written.error().detail);
        // The sync comes from the options; any non-zero return is a failure reported with errno.
        if (options.sync_file(fd.get()) != 0)
            return not_saved("fsync", temporary, errno);
        // Closed before the rename: once the file is in place the save has happened.
        if (::close(fd.release()) != 0)
            return not_saved("close", temporary, errno);
        // The temporary file sits in the target's directory, so the rename replaces the target in
        // one step.
        if (::rename(temporary.c_str(), path.c_str()) != 0)
            return not_saved("rename", path, errno);
        return {};
    };
    auto done = finish();
    // Any failing step removes the temporary file, ignoring the unlink's result; after a
    // successful rename nothing is removed.
    if (done.is_error())
        ::unlink(temporary.c_str());
    return done;
}

}
