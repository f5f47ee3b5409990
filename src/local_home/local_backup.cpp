#include "local_home/local_backup.h"

#include "backend/local_state.h"
#include "local_home/backup_copy_problem.h"
#include "local_home/backup_file.h"
#include "local_home/backup_list.h"
#include "local_home/diagnostics.h"
#include "local_home/home_lifecycle.h"
#include "local_home/home_status.h"
#include "local_home/texts.h"
#include "platform/platform.h"
#include "support/log.h"

#include <atomic>
#include <chrono>
#include <optional>

namespace local_home {

namespace {

namespace fs = std::filesystem;

std::int64_t system_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// State::backup_busy for one backup: taken only when no other backup has it.
class BackupTurn {
public:
    explicit BackupTurn(std::atomic<bool>& flag)
        : m_flag(flag)
        , m_held(!flag.exchange(true))
    {
    }
    BackupTurn(BackupTurn const&) = delete;
    BackupTurn& operator=(BackupTurn const&) = delete;
    ~BackupTurn()
    {
        if (m_held)
            m_flag.store(false);
    }

    bool held() const { return m_held; }

private:
    std::atomic<bool>& m_flag;
    bool m_held;
};

// Gives the gate back and then, when the home ran before, starts it again: the connect flow
// takes the gate itself, so the order matters.
class RestartWhenDone {
public:
    RestartWhenDone(Services& services, std::unique_lock<std::mutex> gate, std::optional<StartRequest> restart)
        : m_services(services)
        , m_gate(std::move(gate))
        , m_restart(restart)
    {
    }
    RestartWhenDone(RestartWhenDone const&) = delete;
    RestartWhenDone& operator=(RestartWhenDone const&) = delete;
    ~RestartWhenDone()
    {
        if (m_gate.owns_lock())
            m_gate.unlock();
        if (m_restart)
            request_start(m_services, *m_restart);
    }

private:
    Services& m_services;
    std::unique_lock<std::mutex> m_gate;
    std::optional<StartRequest> m_restart;
};

// Copies the archive into copyTo and keeps the status's word on it: a failed copy is told until
// a later one goes through, on standard error once.
void copy_to_folder(fs::path const& data_dir, fs::path const& archive, std::string const& copy_to)
{
    auto copied = copy_backup_archive(archive, copy_to);
    if (!copied.is_error()) {
        if (auto cleared = clear_backup_copy_problem(data_dir); cleared.is_error())
            support::log_error("backup copy: the last failed copy stays on record", cleared.error());
        return;
    }
    support::log_error("backup copy", copied.error());
    auto saved = save_backup_copy_problem(data_dir, { .copy_to = copy_to, .text = copied.error().user_text });
    if (saved.is_error())
        support::log_error("backup copy: the failed copy was not recorded", saved.error());
}

// Keeps the archive just made and the newest of the others. Times alone cannot pick: a clock
// set back or archives copied in give older archives later times.
void keep_made_and_newest(fs::path const& data_dir, fs::path const& made)
{
    bool kept_other = false;
    for (auto const& archive : backup_files(data_dir)) {
        if (archive.path == made)
            continue;
        if (!kept_other) {
            kept_other = true;
            continue;
        }
        std::error_code ignored;
        fs::remove(archive.path, ignored);
    }
}

}

Result<std::string> back_up_local_home(Services& services, BackupOptions const& options)
{
    BackupTurn turn(services.state.backup_busy);
    if (!turn.held())
        return Error::make(ErrorCode::Busy, std::string(texts::backup_busy), "another backup runs");
    auto dirs = TRY(services.app_dirs());
    auto const state = backend::load_local_state(dirs.config_dir, dirs.data_dir);

    auto gate = TRY(hold_lifecycle_exclusion(services));
    std::optional<StartRequest> restart_request;
    if (services.state.phase() == "running")
        restart_request = stop_local_home(services);
    RestartWhenDone restart(services, std::move(gate), restart_request);

    auto archive
        = TRY(write_backup_archive(dirs.data_dir, options.now_seconds ? options.now_seconds() : system_seconds()));
    if (state.copy_to)
        copy_to_folder(dirs.data_dir, archive, *state.copy_to);
    keep_made_and_newest(dirs.data_dir, archive);
    // The window that asked reads the status again, the others learn of the new archive and of
    // a failed copy here.
    if (!services.state.is_exiting())
        services.platform.emit("local-server://status", build_local_home_status(services));
    return display_text(archive);
}

Result<void> set_backup_settings(Services& services, bool nightly, std::optional<std::string> const& copy_to)
{
    auto dirs = TRY(services.app_dirs());
    if (copy_to) {
        fs::path const folder(*copy_to);
        std::error_code error;
        if (!folder.is_absolute() || !fs::is_directory(folder, error))
            return Error::make(ErrorCode::InvalidData, std::string(texts::pick_existing_folder), "copyTo: " + *copy_to);
    }
    std::optional<std::string> previous;
    TRY(backend::update_local_state(
        dirs.config_dir, dirs.data_dir, [&](backend::LocalState& state) -> Result<backend::Change> {
            previous = state.copy_to;
            state.nightly = nightly;
            state.copy_to = copy_to;
            return backend::Change::Save;
        }));
    // A failed copy concerns the folder it was meant for.
    if (previous != copy_to) {
        if (auto cleared = clear_backup_copy_problem(dirs.data_dir); cleared.is_error())
            support::log_error("backup settings: the last failed copy stays on record", cleared.error());
    }
    services.platform.emit("local-server://status", build_local_home_status(services));
    return {};
}

}
