/*
 * Stores the task browser setting as a marker file beside the connections folder: an empty regular
 * file is on, no file is off, anything else is an error. set_task_browser reads it, asks consent,
 * rechecks the window and writes it, all under config_lock.
 */
#include "connector/task_browser.h"

#include "connector/app_places.h"
#include "connector/errors.h"
#include "connector/registration_store.h"
#include "connector/texts.h"
#include "support/private_storage.h"
#include "support/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace connector {

std::filesystem::path task_browser_marker_path(std::filesystem::path const& connections_dir)
{
    // Example: a connections folder at A/B gives A/task-browser.enabled.
    return connections_dir.parent_path() / "task-browser.enabled";
}

Result<bool> read_task_browser_marker(std::filesystem::path const& path)
{
    struct stat info { };
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return false;
        return fail(texts::task_browser_unreadable, "lstat " + path.string());
    }
    // A link, a folder or a file with content is neither on nor off.
    if (!S_ISREG(info.st_mode) || info.st_size != 0)
        return fail(texts::task_browser_unreadable, "not an empty regular file: " + path.string());
    return true;
}

Result<void> write_task_browser_marker(std::filesystem::path const& path, bool enabled)
{
    auto current = TRY(read_task_browser_marker(path));
    // Already as asked: nothing to create or remove.
    if (current == enabled)
        return {};
    if (!enabled) {
        if (::unlink(path.c_str()) != 0)
            return fail(texts::task_browser_not_disabled, "unlink " + path.string());
        return {};
    }
    if (!path.has_parent_path())
        return fail(texts::settings_dir_missing);
    if (auto made = support::create_private_dirs(path.parent_path()); made.is_error())
        return fail(texts::settings_dir_not_created, made.error().detail);
    // O_EXCL and O_NOFOLLOW make creation fail rather than follow a link or reuse a file that
    // appeared since the read; the descriptor closes when fd leaves scope.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return fail(texts::task_browser_not_enabled, "create " + path.string());
    return {};
}

Result<bool> task_browser_enabled(ConnectorApp const& app)
{
    auto dir = TRY(connections_dir(app.identifier, config_dir_of(app)));
    return read_task_browser_marker(task_browser_marker_path(dir));
}

Result<void> set_task_browser(
    ConnectorApp const& app, ComputersUi const& ui, bool enabled, std::string const& window_label)
{
    auto outcome = app.manager->config_lock().with([&](std::monostate&) -> Result<void> {
        auto dir = TRY(connections_dir(app.identifier, config_dir_of(app)));
        auto const marker = task_browser_marker_path(dir);
        // Only turning it on from off asks the person; turning it off, or on again, needs no
        // consent.
        if (enabled && !TRY(read_task_browser_marker(marker))) {
            TRY(ask_confirmation(ui, std::string(texts::task_browser_title), std::string(texts::task_browser_note),
                std::string(texts::task_browser_label),
                Error::make(ErrorCode::Cancelled, std::string(texts::task_browser_declined))));
        }
        // The calling window is checked after any dialog and before the write.
        TRY(recheck_computers_window(ui, window_label));
        return write_task_browser_marker(marker, enabled);
    });
    // Only a failed lock lands here; errors from inside come back through release_value.
    if (outcome.is_error())
        return Error::make(ErrorCode::Busy, std::string(texts::config_busy), "lock poisoned");
    return outcome.release_value();
}

}
