#include "local_home/backup_file.h"

#include "local_home/backup_archive.h"
#include "local_home/backup_list.h"
#include "local_home/texts.h"
#include "support/common_texts.h"
#include "support/fd_io.h"
#include "support/identifiers.h"
#include "support/private_storage.h"
#include "support/unique_fd.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace local_home {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view partial_prefix = ".parvel-backup-";
constexpr std::string_view partial_suffix = ".partial";

std::string errno_detail(std::string_view what, fs::path const& path, int error)
{
    return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

Error backup_failure(std::string_view text, std::string detail)
{
    return Error::make(ErrorCode::Io, std::string(text), std::move(detail));
}

// Turns a failed call into the Error its caller answers: `text` is the backup's text for the
// step, `detail` names the call, its path and the system's words, `error` is its errno.
using TellFailure = std::function<Error(std::string_view text, std::string detail, int error)>;

Error archive_step_failure(std::string_view text, std::string detail, int)
{
    return backup_failure(text, std::move(detail));
}

// 0 when nothing has the name `path`; EEXIST when something has; otherwise why it could not be
// looked at.
int name_state(fs::path const& path)
{
    struct stat info { };
    if (::lstat(path.c_str(), &info) == 0)
        return EEXIST;
    return errno == ENOENT ? 0 : errno;
}

bool name_taken(fs::path const& path)
{
    return name_state(path) != 0;
}

// A temporary file being written: removed when it is dropped before it got its final name. Its
// descriptor holds a lock for as long as it is open, which tells a later backup that the file is
// still being written (a killed writer's lock goes with it).
class PartialFile {
public:
    static Result<PartialFile> create(fs::path const& folder, TellFailure const& tell)
    {
        auto id = support::new_connector_id();
        // The system had no randomness to give; getentropy's errno is not kept.
        if (id.is_error())
            return tell(texts::backup_file_unavailable, id.error().detail, EIO);
        auto path = folder / (std::string(partial_prefix) + id.value() + std::string(partial_suffix));
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0)
            return failed_call(tell, texts::backup_file_unavailable, "create", path);
        PartialFile file(std::move(path), std::move(fd));
        // Another backup's clean-up that opened the file in the moment since it was made may hold
        // the lock already, and is about to remove it.
        if (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0)
            return failed_call(tell, texts::backup_incomplete, "lock", file.m_path);
        // The mode asked for at creation passes through the umask; a backup is the owner's alone.
        if (::fchmod(file.fd(), 0600) != 0)
            return failed_call(tell, texts::backup_permissions_failed, "fchmod", file.m_path);
        return file;
    }

    PartialFile(PartialFile&& other) noexcept
        : m_path(std::exchange(other.m_path, {}))
        , m_fd(std::move(other.m_fd))
    {
    }
    PartialFile& operator=(PartialFile&&) = delete;
    PartialFile(PartialFile const&) = delete;
    PartialFile& operator=(PartialFile const&) = delete;
    ~PartialFile()
    {
        if (!m_path.empty()) {
            std::error_code ignored;
            fs::remove(m_path, ignored);
        }
    }

    int fd() const { return m_fd.get(); }
    fs::path const& path() const { return m_path; }

    // Syncs the file and gives it the name `target`, which must not exist: the file is whole under
    // that name or not there at all. An existing `target` fails with `taken_text` and EEXIST.
    Result<void> publish(fs::path const& target, std::string_view taken_text, TellFailure const& tell)
    {
        if (::fsync(fd()) != 0)
            return failed_call(tell, texts::backup_incomplete, "fsync", m_path);
        if (::renameat2(AT_FDCWD, m_path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
            int const error = errno;
            if (error == EEXIST)
                return tell(taken_text, errno_detail("rename to", target, error), error);
            // File systems without a no-replace rename take a hard link, which never replaces.
            if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP)
                return tell(texts::backup_incomplete, errno_detail("rename to", target, error), error);
            if (::link(m_path.c_str(), target.c_str()) != 0) {
                int const linked = errno;
                return tell(linked == EEXIST ? taken_text : texts::backup_incomplete,
                    errno_detail("link to", target, linked), linked);
            }
            ::unlink(m_path.c_str());
        }
        m_path.clear();
        // The name must last as long as the bytes it names.
        UniqueFd folder(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() >= 0)
            (void)::fsync(folder.get());
        return {};
    }

private:
    // The failure of the call just made, with its errno.
    static Error failed_call(
        TellFailure const& tell, std::string_view text, std::string_view what, fs::path const& path)
    {
        int const error = errno;
        return tell(text, errno_detail(what, path, error), error);
    }

    PartialFile(fs::path path, UniqueFd fd)
        : m_path(std::move(path))
        , m_fd(std::move(fd))
    {
    }

    fs::path m_path;
    UniqueFd m_fd;
};

// Removes the temporary files that no backup is writing any more: those whose lock can be taken.
void remove_abandoned_partials(fs::path const& folder)
{
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        if (is_partial_backup_name(it->path().filename().native()))
            found.push_back(it->path());
    }
    for (auto const& path : found) {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened {
        }, named {};
        if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
            continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        // Only the file whose lock is held: not one put in its place meanwhile.
        if (::lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
            ::unlink(path.c_str());
    }
}

bool is_regular_file_at(fs::path const& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// Copies the file `from` (opened at `from_path`) to the end of `to`.
Result<void> copy_bytes(int from, fs::path const& from_path, PartialFile const& to, TellFailure const& tell)
{
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            int const error = errno;
            return tell(texts::backup_incomplete, errno_detail("read", from_path, error), error);
        }
        if (got == 0)
            return {};
        if (int const error
            = support::write_all_errno(to.fd(), std::string_view(buffer, static_cast<std::size_t>(got)));
            error != 0)
            return tell(texts::backup_incomplete, errno_detail("write", to.path(), error), error);
    }
}

}

bool is_partial_backup_name(std::string_view name)
{
    return name.starts_with(partial_prefix) && name.ends_with(partial_suffix)
        && name.size() > partial_prefix.size() + partial_suffix.size();
}

Result<fs::path> write_backup_archive(fs::path const& data_dir, std::int64_t seconds)
{
    auto const folder = data_dir / "backups";
    if (auto made = support::create_private_dirs(folder); made.is_error())
        return backup_failure(texts::backup_incomplete, made.error().detail);
    remove_abandoned_partials(folder);

    auto const archive = folder / ("parvel-" + std::to_string(seconds) + ".tar.gz");
    // Known before the archive is written: a name taken fails at once, not after minutes of work.
    if (name_taken(archive))
        return backup_failure(texts::backup_file_unavailable, "exists: " + archive.string());
    std::vector<std::string> members { "home" };
    for (char const* name : { "owner-key", "model.env" }) {
        if (is_regular_file_at(data_dir / name))
            members.emplace_back(name);
    }

    auto partial = TRY(PartialFile::create(folder, archive_step_failure));
    if (auto written = write_tar_gz(partial.fd(), data_dir, members); written.is_error())
        return backup_failure(texts::backup_incomplete, written.error().detail);
    TRY(partial.publish(archive, texts::backup_file_unavailable, archive_step_failure));
    return archive;
}

Result<void> copy_backup_archive(fs::path const& archive, fs::path const& folder)
{
    auto const name = archive.filename();
    TellFailure const tell = [&](std::string_view, std::string detail, int error) {
        return Error::make(ErrorCode::Io,
            texts::backup_not_copied(display_text(folder), display_text(name), support::texts::system_reason(error)),
            "copy " + name.string() + " into " + folder.string() + ": " + detail);
    };
    remove_abandoned_partials(folder);
    auto const target = folder / name;
    // A file of that name is someone's: it stays, and the copy counts as failed.
    if (int const taken = name_state(target); taken != 0)
        return tell({}, taken == EEXIST ? "exists: " + target.string() : errno_detail("lstat", target, taken), taken);
    UniqueFd input(::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (input.get() < 0) {
        int const error = errno;
        return tell({}, errno_detail("open", archive, error), error);
    }
    auto partial = TRY(PartialFile::create(folder, tell));
    TRY(copy_bytes(input.get(), archive, partial, tell));
    return partial.publish(target, {}, tell);
}

}
