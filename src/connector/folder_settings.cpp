/*
 * Handles one folder-settings request for a paired home: it builds a grant, revoke or list
 * configuration line and sends it to a one-shot connector child running in
 * "computer-folder-settings" mode. change_folder_settings does everything under the connection
 * settings lock. It reloads the registrations, finds the enabled registration and builds the line,
 * and for a grant that means the folder chooser and a confirmation dialog. It then checks the
 * registration again, runs the child and turns its reply into the result. folder_identity pins a
 * granted folder by its device and inode numbers.
 */
#include "connector/folder_settings.h"

#include "connector/app_places.h"
#include "connector/connector_process.h"
#include "connector/errors.h"
#include "connector/line_protocol.h"
#include "connector/registration_store.h"
#include "connector/texts.h"
#include "support/identifiers.h"
#include "support/utf8.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

namespace connector {

namespace {

using Json = nlohmann::json;

bool given_true(std::optional<bool> const& flag)
{
    // An absent flag counts as false.
    return flag.value_or(false);
}

bool same_binding(Registration const& a, Registration const& b)
{
    // These fields decide whether a registration still stands for the same pairing; the enabled
    // flag is checked by find_enabled_registration instead.
    return a.home_instance_id == b.home_instance_id && a.connector_id == b.connector_id
        && a.paired_principal_id == b.paired_principal_id && a.credential_epoch == b.credential_epoch
        && a.trust_epoch == b.trust_epoch;
}

std::string_view permission_text(bool read, bool write)
{
    // Callers pass at least one true flag, so the last branch means write only.
    if (read && write)
        return texts::folder_read_write;
    return read ? texts::folder_read : texts::folder_write;
}

// The chooser, the folder's checks and the user's consent; the grant request on success.
Result<Json> prepare_grant(ComputersUi const& ui, Registration const& registration, bool read, bool write)
{
    auto const choice = ui.choose_folder(std::string(texts::folder_chooser_title));
    if (choice.unanswered)
        return fail(texts::app_exiting, "the exit ended the folder chooser");
    auto const& chosen = choice.path;
    if (!chosen)
        return fail(texts::folder_not_chosen);
    if (!chosen->is_absolute())
        return fail(texts::folder_not_local, chosen->string());
    // realpath resolves symbolic links and ".." and fails for a folder that is gone; it allocates
    // the result, which is freed below once it has been copied.
    char* resolved = ::realpath(chosen->c_str(), nullptr);
    if (!resolved)
        return fail(texts::folder_unavailable, "realpath " + chosen->string());
    std::string const directory(resolved);
    std::free(resolved);
    if (!support::utf8::is_valid(directory))
        return fail(texts::folder_name_not_text);
    auto alias = std::filesystem::path(directory).filename().string();
    // The resolved root "/" has an empty filename, so granting the whole file system is refused.
    if (alias.empty())
        return fail(texts::folder_is_root);
    auto identity = TRY(folder_identity(directory));
    auto message = texts::folder_grant_message(
        registration.origin, directory, permission_text(read, write), texts::folder_grant_note);
    TRY(ask_confirmation(ui, std::string(texts::folder_grant_title), message, std::string(texts::folder_grant_label),
        Error::make(ErrorCode::Cancelled, std::string(texts::folder_declined))));
    return build_folder_grant_config(registration, alias, directory, identity.device, identity.inode, read, write);
}

Result<Json> build_request(ComputersUi const& ui, Registration const& registration, FolderRequest const& request)
{
    if (request.operation == "revoke") {
        // These test whether the optional flags are present, not their values, so even read=false
        // on a revoke is refused.
        if (request.read || request.write)
            return fail(texts::folder_request_invalid);
        if (!request.folder_id || !support::is_hex_id(*request.folder_id))
            return fail(texts::folder_id_invalid);
        return build_folder_revoke_config(registration, *request.folder_id);
    }
    if (request.operation == "list") {
        if (request.folder_id || request.read || request.write)
            return fail(texts::folder_request_invalid);
        return build_folder_list_config(registration);
    }
    if (request.operation == "grant") {
        if (request.folder_id)
            return fail(texts::folder_request_invalid);
        // For a grant the flag values count, and an absent flag is false.
        bool const read = given_true(request.read);
        bool const write = given_true(request.write);
        if (!read && !write)
            return fail(texts::folder_no_permission);
        return prepare_grant(ui, registration, read, write);
    }
    return fail(texts::folder_request_invalid);
}

}

Result<FolderIdentity> folder_identity(std::filesystem::path const& path)
{
    struct stat info { };
    // lstat does not follow a final symbolic link, so a link standing in the folder's place is not
    // a directory and fails as changed.
    if (::lstat(path.c_str(), &info) != 0)
        return fail(texts::folder_unavailable, "lstat " + path.string());
    if (!S_ISDIR(info.st_mode))
        return fail(texts::folder_changed);
    return FolderIdentity { static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino) };
}

Result<Registration> find_enabled_registration(ConnectorManager& manager, std::string const& registration_id)
{
    // The search runs under the state lock and returns a copy of the first enabled match, so
    // nothing refers into the state once the lock is released.
    auto found = manager.state().with([&](ConnectorState& state) -> std::optional<Registration> {
        if (!state.configuration)
            return std::nullopt;
        for (auto const& registration : state.configuration->registrations) {
            if (registration.home_instance_id == registration_id && registration.enabled)
                return registration;
        }
        return std::nullopt;
    });
    if (found.is_error())
        return config_busy();
    if (!found.value())
        return fail(texts::registration_gone);
    return *found.value();
}

Result<Json> change_folder_settings(ConnectorApp const& app, ComputersUi const& ui, FolderRequest const& request)
{
    auto& manager = *app.manager;
    // The whole flow, dialogs included, runs under the configuration lock, so other work that
    // takes this lock cannot interleave with it.
    auto outcome = manager.config_lock().with([&](std::monostate&) -> Result<Json> {
        auto config_dir = config_dir_of(app);
        auto dir = TRY(connections_dir(app.identifier, config_dir));
        // The registrations are reloaded from the connections folder before the lookup.
        TRY(load_registrations(manager, dir));
        auto registration = TRY(find_enabled_registration(manager, request.registration_id));
        auto line = TRY(build_request(ui, registration, request));
        // The supervisor may have disabled or replaced the pairing while the dialogs were open.
        auto fresh = TRY(find_enabled_registration(manager, request.registration_id));
        // A registration that is gone, disabled or rebound, or a manager that is exiting, stops
        // the request before any child starts.
        if (!same_binding(registration, fresh) || manager.is_exiting())
            return fail(texts::pairing_changed);
        auto runtime = TRY(locate_connector_runtime(resources_dir_of(app), config_dir));
        // The child runs in the connections folder, and its mode argument is appended after the
        // base argv.
        auto command = connector_command(runtime, dir);
        command.argv.push_back("computer-folder-settings");
        // The reply line may be up to folder_settings_line_limit, 131072 bytes, rather than the
        // 8192 used elsewhere.
        auto reply = TRY(run_connector_once(std::move(command), line, folder_settings_line_limit, manager.timings()));
        return folder_settings_result(reply);
    });
    // Errors from inside the lock come back in the value, and only a failure of the lock itself
    // becomes config_busy.
    if (outcome.is_error())
        return config_busy();
    return outcome.release_value();
}

}
