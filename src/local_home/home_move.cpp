/*
 * Moves the local home between computers through a package file, and runs the home-move command
 * line to do the copying. Both directions take State::move_busy through MoveTurn, so only one move
 * runs at a time. Each asks the person through dialogs, then takes the lifecycle gate without
 * waiting and stops the home before its folder is touched. An import records the home as installed
 * and to run, then asks for a start. An export moves the home folder aside, retires the record and
 * its saved address, closes the live window and shows the welcome window. The gate is released
 * before any start is asked for and before any question that waits on the person.
 */
#include "local_home/home_move.h"

#include "backend/local_state.h"
#include "backend/server_list.h"
#include "config/app_context.h"
#include "local_home/backup_list.h"
#include "local_home/client_windows.h"
#include "local_home/home_lifecycle.h"
#include "local_home/home_move_cli.h"
#include "local_home/home_phase.h"
#include "local_home/texts.h"
#include "platform/platform.h"
#include "support/log.h"
#include "support/private_storage.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

namespace local_home {

namespace fs = std::filesystem;

namespace {

// State::move_busy for one worker: taken only when no other worker has it.
class MoveTurn {
public:
    // exchange returns the previous value, so the turn is held only when the flag was clear; a
    // refused turn never clears the flag when released.
    explicit MoveTurn(std::atomic<bool>& flag)
        : m_flag(flag)
        , m_held(!flag.exchange(true))
    {
    }
    ~MoveTurn() { release(); }
    MoveTurn(MoveTurn const&) = delete;
    MoveTurn& operator=(MoveTurn const&) = delete;

    bool held() const { return m_held; }
    void release()
    {
        // The flag is cleared only once, so a release followed by the destructor does nothing the
        // second time.
        if (m_held)
            m_flag.store(false);
        m_held = false;
    }

private:
    std::atomic<bool>& m_flag;
    bool m_held;
};

void let_go(std::unique_lock<std::mutex>& gate)
{
    // The gate may already have been unlocked by an earlier let_go on the same path, so unlocking
    // depends on ownership.
    if (gate.owns_lock())
        gate.unlock();
}

void tell(Services& services, std::string_view title, std::string message, platform::MessageKind kind)
{
    services.platform.message_dialog(
        platform::MessageDialog { .title = std::string(title), .message = std::move(message), .kind = kind });
}

// None when the person cancelled, or when the exit ended the chooser: either way the move stops.
std::optional<fs::path> choose_package(Services& services, platform::FileDialog::Kind kind, std::string suggested_name)
{
    auto chosen = services.platform.file_dialog(platform::FileDialog {
        .kind = kind,
        .title = std::string(kind == platform::FileDialog::Kind::SaveFile ? texts::move_save_title : texts::move_open_title),
        .suggested_name = std::move(suggested_name),
        .filter = platform::FileFilter {
            .name = std::string(texts::move_package_filter),
            .extensions = { std::string(texts::move_package_extension) },
        },
    });
    // An empty path counts like a cancel.
    if (chosen.unanswered || !chosen.path || chosen.path->empty())
        return std::nullopt;
    return chosen.path;
}

// Whether `path` lies in `folder` or below it, links resolved as far as they exist: a package
// there would move with the home or be moved aside before it is read.
bool is_within(fs::path const& path, fs::path const& folder)
{
    std::error_code error;
    auto const inner = fs::weakly_canonical(path, error);
    if (error)
        return false;
    auto const outer = fs::weakly_canonical(folder, error);
    if (error)
        return false;
    // Compares path components: with folder /d/home, /d/home/p.tar.gz is within, but
    // /d/homep.tar.gz is not, because its component differs. A path that cannot be resolved counts
    // as outside.
    auto const [rest, ignored] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return rest == outer.end();
}

// Runs `work` on the main thread and waits for it; a main thread that does not get to it in
// time is passed over, as every window step of the workers is best effort.
void on_main(Services& services, std::function<void()> work)
{
    (void)services.platform.post_to_main_and_wait(std::move(work));
}

std::string now_secs_text(Services const& services)
{
    // Whole seconds since the epoch; for example, 5999 ms gives "5". Used in the package's default
    // name and the moved-aside folder's name.
    return std::to_string(services.clock.now_ms() / 1000);
}

std::string menu_title(Services const& services)
{
    return std::string(texts::app_menu_title(services.app.is_production()));
}

// The start-up rule: the home starts again when it is meant to run. `restart` was taken when the
// move stopped the home.
void restart_when_meant_to_run(Services& services, support::AppDirs const& dirs, StartRequest restart)
{
    // The record is read again from disk, so the record as it stands after the move decides.
    auto const state = backend::load_local_state(dirs.config_dir, dirs.data_dir);
    if (backend::local_home_meant_to_run(state, services.clock.now_ms()))
        request_start(services, restart);
}

}

Result<void> move_home_dir(fs::path const& from, fs::path const& to)
{
    std::error_code error;
    // Only the `home` entry moves, and `to` must already exist, because std::filesystem::rename
    // creates no parent folders.
    fs::rename(from / "home", to / "home", error);
    if (error)
        return Error::make(ErrorCode::Io, std::string(texts::move_not_done),
            "rename " + (from / "home").string() + " to " + (to / "home").string() + ": " + error.message());
    return {};
}

void import_move_package(Services& services)
{
    // A second import or export while one runs gets a warning and changes nothing.
    MoveTurn turn(services.state.move_busy);
    if (!turn.held())
        return tell(services, texts::import_title, std::string(texts::move_busy), platform::MessageKind::Warning);
    auto dirs_result = services.app_dirs();
    if (dirs_result.is_error())
        return;
    auto const dirs = dirs_result.release_value();
    auto const package = choose_package(services, platform::FileDialog::Kind::OpenFile, {});
    if (!package)
        return;
    // This is checked before the gate is taken, so a refused package leaves the home as it was.
    if (is_within(*package, dirs.data_dir / "home"))
        return tell(services, texts::import_failed_title, std::string(texts::move_package_in_home),
            platform::MessageKind::Error);

    auto exclusion = hold_lifecycle_exclusion(services);
    if (exclusion.is_error())
        return tell(
            services, texts::import_failed_title, std::string(texts::move_service_busy), platform::MessageKind::Error);
    auto gate = exclusion.release_value();
    // The home is stopped before the command line touches its folder; `restart` is the request
    // from right after this stop.
    auto restart = stop_local_home(services);
    auto outcome = run_home_move_cli(services, { "home-import", package->string() });

    // The command line reports existing data only through its user text, so the marker is looked
    // for there.
    if (outcome.is_error() && outcome.error().user_text.find(texts::import_has_data_marker) != std::string::npos) {
        // The gate is released while the question is open, so no connect flow waits on the
        // person's answer.
        let_go(gate);
        auto const replace = services.platform.confirm_dialog(platform::ConfirmDialog {
            .title = std::string(texts::import_title),
            .message = std::string(texts::import_has_data),
            .confirm_label = std::string(texts::import_replace),
        });
        // The application is quitting: the person kept nothing and replaced nothing, and the exit
        // stops the home anyway, so nothing is started again either.
        if (replace == platform::Confirmation::Unanswered)
            return;
        if (replace == platform::Confirmation::Refused)
            return restart_when_meant_to_run(services, dirs, restart);
        // The gate is taken again without waiting; a start that holds it now turns the import into
        // a busy failure.
        auto again = hold_lifecycle_exclusion(services);
        if (again.is_error()) {
            outcome = Error::make(
                ErrorCode::Busy, std::string(texts::move_service_busy), "the gate was taken during the question");
        } else {
            gate = again.release_value();
            // The home may have been started again while the question was open.
            restart = stop_local_home(services);
            outcome = run_home_move_cli(services, { "home-import", package->string(), "--replace" });
        }
    }

    // On failure the gate goes before the restart because the start needs it, and the turn goes
    // before the message dialog so a new move can begin while the dialog is shown.
    if (outcome.is_error()) {
        let_go(gate);
        restart_when_meant_to_run(services, dirs, restart);
        turn.release();
        return tell(services, texts::import_failed_title, outcome.error().user_text, platform::MessageKind::Error);
    }

    // The home is recorded as installed and to run, with any hold and erase cleared; a save
    // failure is only logged, and the start is still asked for.
    auto saved = backend::update_local_state(
        dirs.config_dir, dirs.data_dir, [](backend::LocalState& state) -> Result<backend::Change> {
            state.installed = true;
            state.run = true;
            state.held = false;
            state.held_until.reset();
            state.erased.reset();
            return backend::Change::Save;
        });
    if (saved.is_error())
        support::log_error("move-in: the local record was not saved", saved.error());
    let_go(gate);
    auto* shell = &services;
    on_main(services, [shell] { hide_shell_window(*shell, "welcome"); });
    request_start(services, restart);
    turn.release();
    tell(services, texts::import_done_title, texts::import_done(menu_title(services)), platform::MessageKind::Info);
}

void export_move_package(Services& services)
{
    MoveTurn turn(services.state.move_busy);
    if (!turn.held())
        return tell(services, texts::move_out_title, std::string(texts::move_busy), platform::MessageKind::Warning);
    auto dirs_result = services.app_dirs();
    if (dirs_result.is_error())
        return;
    auto const dirs = dirs_result.release_value();
    auto const home = dirs.data_dir / "home";
    std::error_code error;
    // Without the home's `.parvel` folder there is nothing to export, and nothing is stopped.
    if (!fs::is_directory(home / ".parvel", error))
        return tell(services, texts::move_out_title, std::string(texts::nothing_to_move), platform::MessageKind::Error);
    // A refusal and a dialog the exit ended both stop here, having changed nothing.
    if (services.platform.confirm_dialog(platform::ConfirmDialog {
            .title = std::string(texts::move_out_title),
            .message = std::string(texts::move_out_message),
            .confirm_label = std::string(texts::move_out_confirm),
        })
        != platform::Confirmation::Confirmed)
        return;
    // The default name holds the current seconds, so repeated exports do not suggest the same
    // file.
    auto const package = choose_package(
        services, platform::FileDialog::Kind::SaveFile, "parvel-home-" + now_secs_text(services) + ".tar.gz");
    if (!package)
        return;
    if (is_within(*package, home))
        return tell(services, texts::move_out_failed_title, std::string(texts::move_package_in_home),
            platform::MessageKind::Error);

    auto exclusion = hold_lifecycle_exclusion(services);
    if (exclusion.is_error())
        return tell(services, texts::move_out_failed_title, std::string(texts::move_service_busy),
            platform::MessageKind::Error);
    auto gate = exclusion.release_value();
    // Read before the stop, which sets the phase to "stopped"; after a failed export, only a home
    // that was running is started again.
    bool const was_running = services.state.phase() == "running";
    auto const restart = stop_local_home(services);
    auto exported = run_home_move_cli(services, { "home-export", package->string(), "--move" });
    if (exported.is_error()) {
        let_go(gate);
        if (was_running)
            request_start(services, restart);
        turn.release();
        return tell(services, texts::move_out_failed_title, exported.error().user_text, platform::MessageKind::Error);
    }

    // The next home here must not be advertised at this one's address.
    services.hooks.withdraw_publication();
    // The moved-aside folder is named by the current seconds. A failure to create it becomes the
    // same error as a failed rename, and either failure leaves the home in place and is only
    // logged.
    auto const moved = dirs.data_dir / ("moved-" + now_secs_text(services));
    auto made = support::create_private_dirs(moved);
    auto set_aside = made.is_error()
        ? Result<void>(Error::make(ErrorCode::Io, std::string(texts::move_not_done), made.error().detail))
        : move_home_dir(dirs.data_dir, moved);
    if (set_aside.is_error())
        support::log_error("move-out: the home folder stays in place", set_aside.error());

    auto const moved_text = display_text(moved);
    std::optional<std::string> recorded_url;
    auto records = backend::update_local_state(
        dirs.config_dir, dirs.data_dir, [&](backend::LocalState& state) -> Result<backend::Change> {
            recorded_url = state.url;
            // The record is replaced by a fresh one that keeps only the owner's name and email,
            // sets nightly and records the moved-aside path as erased; the old url is kept for the
            // list below.
            backend::LocalState retired;
            retired.nightly = true;
            retired.erased = moved_text;
            retired.owner_name = state.owner_name;
            retired.owner_email = state.owner_email;
            state = retired;
            return backend::Change::Save;
        });
    if (records.is_error())
        support::log_error("move-out: the local record was not saved", records.error());
    auto list
        = backend::update_server_list(dirs.config_dir, [&](backend::ServerList& servers) -> Result<backend::Change> {
              // Without a recorded url, the list is saved unchanged.
              if (recorded_url)
                  backend::remove_server_address(servers, *recorded_url);
              return backend::Change::Save;
          });
    if (list.is_error())
        support::log_error("move-out: the saved homes were not updated", list.error());

    auto* shell = &services;
    on_main(services, [shell] {
        if (shell->platform.has_window("live"))
            (void)shell->platform.close_window("live");
    });
    // The phase is set after the live window is closed and before the gate is released.
    set_local_home_phase(services, "off");
    // The home's folder and records are settled: a connect flow asked for meanwhile may go on.
    let_go(gate);
    turn.release();

    // The kept-data part stays empty when the folder could not be set aside; a warning then names
    // the home's folder instead.
    auto message = texts::move_out_done(display_text(*package), services.app.product_name(), menu_title(services),
        set_aside.is_error() ? std::string() : texts::kept_data(moved_text));
    if (set_aside.is_error())
        message += texts::home_not_set_aside(display_text(home));
    tell(services, texts::move_out_title, std::move(message),
        set_aside.is_error() ? platform::MessageKind::Warning : platform::MessageKind::Info);
    // The welcome window is shown last, once the gate and the turn have been released.
    on_main(services, [shell] { (void)show_shell_window(*shell, "welcome"); });
}

}
