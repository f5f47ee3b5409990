/*
 * Restores the local home from a backup archive. restore_from_backup vets the file, asks the user,
 * then stops the home under the connection gate and runs the runtime's restore program through
 * run_home_restore, which reads one JSON result line with read_json_line and then waits for the
 * exit. The connection gate is taken only after the dialog and is let go before a restart is asked
 * for.
 */
#include "local_home/local_restore.h"

#include "backend/local_state.h"
#include "local_home/backup_list.h"
#include "local_home/home_lifecycle.h"
#include "local_home/runtime_program.h"
#include "local_home/texts.h"
#include "platform/platform.h"
#include "support/json.h"
#include "support/line_reader.h"

#include <algorithm>

namespace local_home {

namespace {

namespace fs = std::filesystem;

// The result line, line feed included, may be at most this many bytes; a longer one counts as no
// result.
constexpr std::size_t result_line_limit = 8192;

// Whether `path` lies under `folder`, compared component by component (both canonical).
bool lies_inside(fs::path const& path, fs::path const& folder)
{
    // std::mismatch walks both component lists: the folder must be used up and the path must have
    // one component more, so the folder itself does not count. Example: /d/backups against
    // /d/backups/x.tar.gz leaves x.tar.gz, giving true; against /d/backupsold it differs at the
    // last component, giving false.
    auto [folder_end, path_at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return folder_end == folder.end() && path_at != path.end();
}

Result<fs::path> accepted_archive(fs::path const& data_dir, backend::LocalState const& state, std::string const& file)
{
    std::error_code error;
    // Links are resolved first, so a link in a backup folder is judged by the file it points to; a
    // missing file fails here as NotFound.
    auto archive = fs::canonical(fs::path(file), error);
    if (error)
        return Error::make(
            ErrorCode::NotFound, std::string(texts::no_such_backup), "canonical " + file + ": " + error.message());
    std::vector<fs::path> folders { data_dir / "backups" };
    // copyTo is used as stored; if it no longer resolves, the loop below skips it.
    if (state.copy_to)
        folders.emplace_back(*state.copy_to);
    // The name is checked on the resolved file, so a link with a backup's name that points to a
    // file with another name is refused.
    if (!is_backup_file_name(archive.filename().native()))
        return Error::make(
            ErrorCode::Refused, std::string(texts::only_backups_here), "not a backup name: " + archive.string());
    for (auto const& folder : folders) {
        auto resolved = fs::canonical(folder, error);
        if (!error && lies_inside(archive, resolved))
            return archive;
    }
    return Error::make(
        ErrorCode::Refused, std::string(texts::only_backups_here), "outside the backup folders: " + archive.string());
}

}

std::optional<nlohmann::json> read_json_line(int fd, std::size_t limit, std::chrono::steady_clock::time_point deadline)
{
    auto line = support::LineReader(fd, limit).next(deadline);
    // A line cut off by end of stream, the length limit or the deadline is refused even when its
    // text would parse.
    if (!line || line->end != support::Line::End::Feed)
        return std::nullopt;
    auto parsed = support::parse_json_strict(line->text);
    if (parsed.is_error())
        return std::nullopt;
    return parsed.release_value();
}

Result<void> run_home_restore(
    Services& services, fs::path const& config_dir, fs::path const& data_dir, fs::path const& archive)
{
    auto location = TRY(locate_home_runtime(services.resources_dir, [&]() -> Result<fs::path> { return config_dir; }));
    auto command = runtime_program_command(
        location, data_dir, { "desktop-home-restore", "--data-dir", data_dir.string(), "--archive", archive.string() });
    auto child = support::Child::spawn(std::move(command));
    if (child.is_error())
        return Error::make(ErrorCode::Failed, std::string(texts::restore_not_started), child.error().detail);
    auto output = child.value().take_stdout();
    if (output.get() < 0)
        return Error::make(
            ErrorCode::Failed, std::string(texts::restore_channel_unavailable), "no standard output pipe");
    auto const deadline = std::chrono::steady_clock::now() + services.program_limits.restore;
    auto result = read_json_line(output.get(), result_line_limit, deadline);
    output.reset();
    // Leaving here kills and reaps a program that still runs.
    if (!result)
        return Error::make(
            ErrorCode::InvalidData, std::string(texts::restore_no_result), "no valid result line in time");
    // Whatever time the read left becomes the wait's limit, rounded up to whole milliseconds.
    auto status = child.value().wait_for(
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (status.is_error())
        return Error::make(ErrorCode::Failed, std::string(texts::restore_unconfirmed), status.error().detail);
    // An empty status means the program was still running when the wait ran out.
    if (!status.value())
        return Error::make(
            ErrorCode::TimedOut, std::string(texts::restore_unconfirmed), "still running at the time limit");
    // Both must hold: exit status 0 and a result exactly equal to {"ok":true}, so any extra key
    // fails. The dump replaces invalid UTF-8, so the detail can be built from any line.
    if (!status.value()->is_success() || *result != nlohmann::json { { "ok", true } })
        return Error::make(ErrorCode::Failed, std::string(texts::restore_failed),
            "result " + result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return {};
}

Result<void> restore_from_backup(Services& services, std::string const& file, std::string const& window)
{
    auto dirs = TRY(services.app_dirs());
    auto const state = backend::load_local_state(dirs.config_dir, dirs.data_dir);
    auto archive = TRY(accepted_archive(dirs.data_dir, state, file));

    auto const confirmed = services.platform.confirm_dialog(platform::ConfirmDialog {
        .title = std::string(texts::restore_title),
        .message = std::string(texts::restore_message),
        .confirm_label = std::string(texts::restore_confirm),
        .parent = window,
    });
    // Unanswered means the exit ended the dialog, and nothing has been stopped or changed yet.
    if (confirmed == platform::Confirmation::Unanswered)
        return Error::make(
            ErrorCode::Cancelled, std::string(texts::restore_not_asked), "the exit ended the confirmation");
    if (confirmed == platform::Confirmation::Refused)
        return Error::make(ErrorCode::Cancelled, std::string(texts::restore_cancelled));

    // Taken only after the dialog, so a pending dialog never holds the gate; a taken gate fails
    // here before anything is stopped.
    auto gate = TRY(hold_lifecycle_exclusion(services));
    bool const was_running = services.state.phase() == "running";
    auto const restart = stop_local_home(services);
    auto restored = run_home_restore(services, dirs.config_dir, dirs.data_dir, archive);
    if (gate.owns_lock())
        gate.unlock();
    // A failed restore of a home that was not running leaves it stopped; a successful restore
    // always asks for a start, even if the home was off.
    if (!restored.is_error() || was_running)
        request_start(services, restart);
    return restored;
}

}
