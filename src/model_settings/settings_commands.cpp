/*
 * Serves the model settings commands: reading the stored models as views and saving a new list.
 * model_settings_get loads the file and turns profiles into views that show only whether a key is
 * set. A save first passes check_model_input's type checks. model_settings_save then runs
 * save_under_lock under a process-wide lock; it reads the current file, takes either the services
 * form or the older profiles form, checks ids and addresses, builds profiles reusing saved keys,
 * and writes model.env atomically. After the lock, a changed result restarts the local home and
 * the window is closed.
 */
#include "model_settings/settings_commands.h"

#include "model_settings/model_env_file.h"
#include "model_settings/service_rules.h"
#include "model_settings/texts.h"
#include "support/locked.h"
#include "support/utf8.h"

#include <set>
#include <variant>

namespace model_settings {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Longest model name in bytes, after trimming.
constexpr std::size_t model_name_byte_limit = 256;

// Held from before the file is read until it is written, so saves never interleave.
support::Locked<std::monostate>& model_settings_lock()
{
    // One lock for the whole process, created on first use.
    static support::Locked<std::monostate> lock;
    return lock;
}

// Save failures are InvalidData with a text for the page; the detail names what was wrong.
Error fail(std::string_view text, std::string detail = {})
{
    return Error::make(ErrorCode::InvalidData, std::string(text), std::move(detail));
}

struct ServiceModel {
    std::string id;
    std::string model;
};

// One service as the save reads it: one address and key shared by its models.
// credential_profile_id names the stored profile whose key may be reused.
struct ServiceInput {
    std::string base_url;
    std::string api_key;
    bool clear_key = false;
    std::optional<std::string> credential_profile_id;
    std::vector<ServiceModel> models;
};

// A key set to null counts as not given, matching the nullable lists that check_model_input
// allows.
bool given(Json const& input, char const* key)
{
    auto it = input.find(key);
    return it != input.end() && !it->is_null();
}

// The older form: one service of one model per profile.
std::vector<ServiceInput> profiles_as_services(Json const& profiles, std::span<Profile const> stored)
{
    // Each older profile becomes a one-model service. Its own id becomes the credential id only
    // when a stored profile has that id, so a new id reads as a new service rather than failing as
    // a changed one.
    std::vector<ServiceInput> services;
    for (auto const& item : profiles) {
        auto id = item["id"].get<std::string>();
        bool known = std::any_of(stored.begin(), stored.end(), [&](Profile const& p) { return p.id == id; });
        services.push_back(
            { item["baseUrl"].get<std::string>(), item["apiKey"].get<std::string>(), item["clearKey"].get<bool>(),
                known ? std::optional(id) : std::nullopt, { { id, item["model"].get<std::string>() } } });
    }
    return services;
}

std::vector<ServiceInput> read_services(Json const& services)
{
    // Relies on check_model_input: every field read here is present with its type. A null
    // credentialProfileId leaves the id unset.
    std::vector<ServiceInput> read;
    for (auto const& item : services) {
        ServiceInput service { item["baseUrl"].get<std::string>(), item["apiKey"].get<std::string>(),
            item["clearKey"].get<bool>(), {}, {} };
        if (auto it = item.find("credentialProfileId"); it != item.end() && it->is_string())
            service.credential_profile_id = it->get<std::string>();
        for (auto const& model : item["models"])
            service.models.push_back({ model["id"].get<std::string>(), model["model"].get<std::string>() });
        read.push_back(std::move(service));
    }
    return read;
}

Result<void> check_model_ids(std::vector<ServiceInput> const& services, std::string const& default_id)
{
    // The set holds views into the strings of `services`, which outlives it.
    std::set<std::string_view> seen;
    for (auto const& service : services) {
        for (auto const& model : service.models) {
            // The limit is tested before each insert, so the 21st model fails. A duplicate id
            // anywhere, across services too, fails the same way.
            if (seen.size() >= profile_limit || !is_valid_model_id(model.id) || !seen.insert(model.id).second)
                return fail(texts::model_list_invalid, "model ids");
        }
    }
    // Checked after all ids, so an empty model list also ends here.
    if (!seen.contains(default_id))
        return fail(texts::choose_default, "default id not among the models");
    return {};
}

// The save's reading of a base URL: first whether it is an absolute URL at all, then whether it
// is a plain http or https address.
Result<void> check_service_url(std::string_view url)
{
    // A scheme is a letter followed by letters, digits, "+", "-" or ".", up to the first ":".
    // Example: "api.example.com/v1" has no ":" and is incomplete, while "localhost:8080" reads as
    // scheme "localhost" and is refused as not plain http.
    auto colon = url.find(':');
    bool has_scheme = colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]));
    for (std::size_t i = 1; has_scheme && i < colon; ++i) {
        char c = url[i];
        has_scheme = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    }
    if (!has_scheme)
        return fail(texts::address_incomplete, "no scheme");
    std::string scheme(url.substr(0, colon));
    for (auto& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https")
        return fail(texts::address_not_plain_http, "scheme");
    // An http URL with a user, a password, a query or a fragment is still a URL, but not ours.
    auto rest = url.substr(colon + 1);
    // The authority runs from after an optional "//" to the first "/", "?" or "#"; "http:" alone
    // leaves it empty.
    auto authority = rest.substr(rest.starts_with("//") ? 2 : 0);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos || url.find_first_of("?#") != std::string_view::npos)
        return fail(texts::address_not_plain_http, "user, query or fragment");
    if (authority.empty())
        return fail(texts::address_not_plain_http, "no host");
    // The earlier tests choose the page's text for the common cases; parse_model_base_url, the
    // same rule the fetch applies, has the final word.
    if (!parse_model_base_url(url))
        return fail(texts::address_incomplete, "not a URL");
    return {};
}

Result<std::vector<Profile>> build_profiles(std::vector<ServiceInput> const& services, std::span<Profile const> stored)
{
    std::vector<Profile> profiles;
    for (auto const& service : services) {
        // The trimmed URL is what gets checked and stored, while the key keeps its white space.
        auto url = std::string(support::utf8::trim_white_space(service.base_url));
        if (has_line_break_or_nul(url) || has_line_break_or_nul(service.api_key) || url.size() > url_byte_limit
            || service.api_key.size() > key_byte_limit)
            return fail(texts::entry_invalid, "address or key");
        if (service.models.empty())
            return fail(texts::service_without_models);
        TRY(check_service_url(url));
        std::optional<Profile> saved;
        // A credential id that matches no stored profile means the stored settings changed since
        // the page read them. When the id matches but the origin differs, `saved` stays empty and
        // no saved key is reused.
        if (service.credential_profile_id) {
            auto const& id = *service.credential_profile_id;
            if (std::none_of(stored.begin(), stored.end(), [&](Profile const& p) { return p.id == id; }))
                return fail(texts::saved_service_changed);
            saved = find_saved_profile(id, url, stored);
        }
        auto key = TRY(check_api_key_rule(url, service.api_key, service.clear_key, saved));
        // Every model of a service gets the same URL, key and saved custom headers; a service
        // without a saved profile gets no custom headers.
        for (auto const& model : service.models) {
            auto name = std::string(support::utf8::trim_white_space(model.model));
            if (name.empty() || name.size() > model_name_byte_limit || has_line_break_or_nul(name))
                return fail(texts::entry_invalid, "model name");
            profiles.push_back({ model.id, url, name, key, saved ? saved->custom_headers : std::nullopt });
        }
    }
    return profiles;
}

bool same_stored_settings(
    std::span<Profile const> stored, Profile const& new_default, std::span<Profile const> new_additional)
{
    // The default must equal the first stored profile, which ModelSettings keeps first. The order
    // of the additional profiles is ignored: the sizes must match and each new profile must be
    // found among the stored ones.
    if (stored.empty() || stored.front() != new_default)
        return false;
    auto stored_additional = stored.subspan(1);
    if (stored_additional.size() != new_additional.size())
        return false;
    return std::all_of(new_additional.begin(), new_additional.end(), [&](Profile const& profile) {
        return std::find(stored_additional.begin(), stored_additional.end(), profile) != stored_additional.end();
    });
}

struct Saved {
    bool changed = false;
};

Result<Saved> save_under_lock(SettingsHooks const& hooks, Json const& input)
{
    // Everything from reading the current file to writing the new one runs under the lock, so a
    // save cannot build on a file that another save is replacing.
    auto dirs = TRY(hooks.app_dirs());
    // The write always goes to the data folder's model.env, even when the current settings came
    // from the env_file of backend.json.
    auto const target = dirs.data_dir / "model.env";
    auto const current = model_env_path(dirs.config_dir, dirs.data_dir);
    auto settings = TRY(load_model_settings(current, hooks.environment));

    // Exactly one of the two forms must be given; a null one counts as missing.
    if (given(input, "services") == given(input, "profiles"))
        return fail(texts::model_list_invalid, "both or neither of services and profiles");
    auto services = given(input, "profiles") ? profiles_as_services(input["profiles"], settings.profiles)
                                             : read_services(input["services"]);
    auto const default_id = input["defaultId"].get<std::string>();
    TRY(check_model_ids(services, default_id));

    auto profiles = TRY(build_profiles(services, settings.profiles));
    auto default_at
        = std::find_if(profiles.begin(), profiles.end(), [&](Profile const& p) { return p.id == default_id; });
    VERIFY(default_at != profiles.end()); // check_model_ids found it among the same ids
    Profile const new_default = *default_at;
    // The default is taken out so it can be passed on its own; `profiles` then holds the
    // additional ones in their input order.
    profiles.erase(default_at);

    // `changed` is true when there was no file, when the settings came from a file other than
    // `target`, or when the profiles differ. The file is rewritten even when nothing changed.
    bool changed = !current || *current != target || !same_stored_settings(settings.profiles, new_default, profiles);
    // settings.entries, the recognised entries of the old file, are carried into the new one.
    TRY(write_model_config_atomic(target, render_model_env(new_default, profiles, settings.entries)));
    return Saved { changed };
}

// Field types of a record; a wrong one is the page's bug, answered before the body runs.
Result<void> require(Json const& object, char const* key, Json::value_t type, bool nullable = false)
{
    // A nullable key also passes when missing or null; otherwise the key must be present with
    // exactly `type`.
    auto it = object.find(key);
    if (it != object.end() && (it->type() == type || (nullable && it->is_null())))
        return {};
    if (it == object.end() && nullable)
        return {};
    return Error::make(ErrorCode::InvalidData, "", std::string("`") + key + "` is missing or of the wrong type");
}

}

Json build_profile_views(std::span<Profile const> profiles)
{
    auto views = Json::array();
    for (auto const& profile : profiles) {
        // serviceId is the smallest id among profiles sharing base URL, key and custom headers,
        // the profile itself included. Example: when "b" and "a" share them, both get serviceId
        // "a".
        std::string service_id = profile.id;
        for (auto const& other : profiles) {
            bool same_service = other.base_url == profile.base_url && other.api_key == profile.api_key
                && other.custom_headers == profile.custom_headers;
            if (same_service && other.id < service_id)
                service_id = other.id;
        }
        views.push_back(Json {
            { "id", profile.id },
            { "baseUrl", profile.base_url },
            { "model", profile.model },
            { "hasKey", !support::utf8::trim_white_space(profile.api_key).empty() },
            { "serviceId", service_id },
        });
    }
    return views;
}

Result<Json> model_settings_get(SettingsHooks const& hooks)
{
    auto dirs = TRY(hooks.app_dirs());
    // Reads the same file a save would start from. defaultId is null when no profile is set, and
    // otherwise the first profile's id.
    auto settings = TRY(load_model_settings(model_env_path(dirs.config_dir, dirs.data_dir), hooks.environment));
    return Json {
        { "profiles", build_profile_views(settings.profiles) },
        { "defaultId", settings.profiles.empty() ? Json(nullptr) : Json(settings.profiles.front().id) },
    };
}

// Only types are checked here. Which of services and profiles is given, and every rule on the
// values, are checked by the save under the lock.
Result<void> check_model_input(Json const& input)
{
    using Type = Json::value_t;
    TRY(require(input, "defaultId", Type::string));
    // A list may be missing or null; when present, it must be an array of objects, each passed to
    // check_item.
    auto check_list = [&](char const* key, auto&& check_item) -> Result<void> {
        TRY(require(input, key, Type::array, true));
        if (auto it = input.find(key); it != input.end() && it->is_array()) {
            for (auto const& item : *it) {
                if (!item.is_object())
                    return Error::make(
                        ErrorCode::InvalidData, "", std::string("an item of `") + key + "` is not an object");
                TRY(check_item(item));
            }
        }
        return {};
    };
    TRY(check_list("services", [&](Json const& service) -> Result<void> {
        TRY(require(service, "baseUrl", Type::string));
        TRY(require(service, "apiKey", Type::string));
        TRY(require(service, "clearKey", Type::boolean));
        TRY(require(service, "credentialProfileId", Type::string, true));
        // A service must have models, and every model must be an object with a string id and a
        // string model.
        TRY(require(service, "models", Type::array));
        for (auto const& model : service["models"]) {
            if (!model.is_object())
                return Error::make(ErrorCode::InvalidData, "", "a model is not an object");
            TRY(require(model, "id", Type::string));
            TRY(require(model, "model", Type::string));
        }
        return {};
    }));
    TRY(check_list("profiles", [&](Json const& profile) -> Result<void> {
        for (auto const* key : { "id", "baseUrl", "model", "apiKey" })
            TRY(require(profile, key, Type::string));
        TRY(require(profile, "clearKey", Type::boolean));
        return {};
    }));
    return {};
}

Result<Json> model_settings_save(SettingsHooks const& hooks, Json const& input, std::string const& window_label)
{
    // The lock is held only while save_under_lock runs; the restart and the window close happen
    // after it is released.
    auto locked = model_settings_lock().with([&](std::monostate&) { return save_under_lock(hooks, input); });
    // An error from with() itself, not from the save, is answered as busy; the save's own error
    // comes out of release_value through TRY.
    if (locked.is_error())
        return Error::make(ErrorCode::Busy, std::string(texts::settings_busy), "model settings lock poisoned");
    auto saved = TRY(locked.release_value());
    // The local home restarts only when the stored settings changed, and the window closes after
    // every successful save.
    if (saved.changed)
        hooks.restart_local_home();
    hooks.close_window(window_label);
    return Json(nullptr);
}

}
