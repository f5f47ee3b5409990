#include "local_home/local_backup.h"

#include "backend/local_state.h"
#include "local_home/backup_archive.h"
#include "local_home/backup_list.h"
#include "local_home/diagnostics.h"
#include "local_home/home_lifecycle.h"
#include "local_home/home_status.h"
#include "local_home/texts.h"
#include "platform/platform.h"
#include "support/fd_io.h"
#include "support/private_storage.h"
#include "support/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

namespace local_home {

namespace {

namespace fs = std::filesystem;

std::int64_t system_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool is_regular_file_at(fs::path const& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// Gives the gate back and then, when the home ran before, starts it again: the connect flow
// takes the gate itself, so the order matters.
class RestartWhenDone {
public:
    RestartWhenDone(ShellServices& services, std::unique_lock<std::mutex> gate, std::optional<StartRequest> restart)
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
            m_services.hooks.spawn_connect_worker(*m_restart);
    }

private:
    ShellServices& m_services;
    std::unique_lock<std::mutex> m_gate;
    std::optional<StartRequest> m_restart;
};

// Creates `path` for writing only when nothing of that name exists (a symbolic link counts), with
// mode 0600.
Result<UniqueFd> create_private_file(fs::path const& path)
{
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        return Error::make(ErrorCode::Io, "", "create " + path.string() + ": " + std::strerror(errno));
    return fd;
}

// Copies the archive into `folder` under its own name, as private as the archive; a copy that
// fails half-way is removed again. Failures are not reported: the backup itself is done.
void copy_archive(fs::path const& archive, fs::path const& folder)
{
    auto const target = folder / archive.filename();
    auto out = create_private_file(target);
    if (out.is_error())
        return;
    UniqueFd output = out.release_value();
    UniqueFd input(::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    bool copied = input.get() >= 0 && ::fchmod(output.get(), 0600) == 0;
    char buffer[65536];
    while (copied) {
        ssize_t got = ::read(input.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            copied = got == 0;
            break;
        }
        copied = !support::write_all(output.get(), std::string_view(buffer, static_cast<std::size_t>(got))).is_error();
    }
    if (!copied) {
        std::error_code ignored;
        fs::remove(target, ignored);
    }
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

Result<fs::path> write_archive(fs::path const& data_dir, std::int64_t seconds)
{
    auto const folder = data_dir / "backups";
    if (auto made = support::create_private_dirs(folder); made.is_error())
        return Error::make(ErrorCode::Io, std::string(texts::backup_incomplete), made.error().detail);

    auto const archive = folder / ("parvel-" + std::to_string(seconds) + ".tar.gz");
    std::vector<std::string> members { "home" };
    for (char const* name : { "owner-key", "model.env" }) {
        if (is_regular_file_at(data_dir / name))
            members.emplace_back(name);
    }

    auto created = create_private_file(archive);
    if (created.is_error())
        return Error::make(ErrorCode::Io, std::string(texts::backup_file_unavailable), created.error().detail);
    UniqueFd fd = created.release_value();
    auto remove_archive = [&archive] {
        std::error_code ignored;
        fs::remove(archive, ignored);
    };
    if (::fchmod(fd.get(), 0600) != 0) {
        auto detail = std::string("fchmod: ") + std::strerror(errno);
        remove_archive();
        return Error::make(ErrorCode::Io, std::string(texts::backup_permissions_failed), detail);
    }
    if (auto written = write_tar_gz(fd.get(), data_dir, members); written.is_error()) {
        remove_archive();
        return Error::make(ErrorCode::Io, std::string(texts::backup_incomplete), written.error().detail);
    }
    if (::close(fd.release()) != 0) {
        auto detail = std::string("close: ") + std::strerror(errno);
        remove_archive();
        return Error::make(ErrorCode::Io, std::string(texts::backup_incomplete), detail);
    }
    return archive;
}

}

Result<std::string> back_up_local_home(ShellServices& services, BackupOptions const& options)
{
    auto dirs = TRY(services.app_dirs());
    auto const state = backend::load_local_state(dirs.config_dir, dirs.data_dir);

    auto gate = TRY(hold_lifecycle_exclusion(services));
    std::optional<StartRequest> restart_request;
    if (services.state.phase() == "running")
        restart_request = stop_local_home(services);
    RestartWhenDone restart(services, std::move(gate), restart_request);

    auto archive = TRY(write_archive(dirs.data_dir, options.now_seconds ? options.now_seconds() : system_seconds()));
    if (state.copy_to)
        copy_archive(archive, *state.copy_to);
    keep_made_and_newest(dirs.data_dir, archive);
    return display_text(archive);
}

Result<void> set_backup_settings(ShellServices& services, bool nightly, std::optional<std::string> const& copy_to)
{
    auto dirs = TRY(services.app_dirs());
    if (copy_to) {
        fs::path const folder(*copy_to);
        std::error_code error;
        if (!folder.is_absolute() || !fs::is_directory(folder, error))
            return Error::make(ErrorCode::InvalidData, std::string(texts::pick_existing_folder), "copyTo: " + *copy_to);
    }
    TRY(backend::update_local_state(
        dirs.config_dir, dirs.data_dir, [&](backend::LocalState& state) -> Result<backend::Change> {
            state.nightly = nightly;
            state.copy_to = copy_to;
            return backend::Change::Save;
        }));
    services.platform.emit("local-server://status", build_local_home_status(services));
    return {};
}

}
