/*
 * Creates private directories and replaces files whole on disk. create_private_tree runs mkdir
 * with mode 0700 on each part of the path in turn. ensure_private_dir adds an lstat check and a
 * chmod to 0700. write_private_atomic prepares the parent, writes an exclusive temporary file,
 * syncs it through the injected options, renames it over the target and syncs the directory.
 */
#include "support/private_storage.h"

#include "support/fd_io.h"
#include "support/identifiers.h"
#include "support/storage_texts.h"
#include "support/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace support {

namespace {

Error storage_error(std::string_view text, std::string_view call, std::filesystem::path const& path, int error_number)
{
    return Error::make(
        ErrorCode::Io, std::string(text), std::string(call) + " " + path.string() + ": " + std::strerror(error_number));
}

bool is_directory_at(std::filesystem::path const& path)
{
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates the missing directories from the outermost down, each with mode 0700. What exists
// already must be a directory, or a symbolic link to one.
Result<void> create_private_tree(std::filesystem::path const& path)
{
    std::filesystem::path current;
    // For "/a/b" the parts are "/", "a" and "b", so current becomes "/", "/a" and then "/a/b". The
    // mkdir of "/" fails with EEXIST and then passes the directory check.
    for (auto const& part : path) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) == 0)
            continue;
        int const error = errno;
        if (error == EEXIST && is_directory_at(current))
            continue;
        // An existing non-directory in the way makes mkdir fail with EEXIST. It is reported as
        // ENOTDIR so that the message names the real problem.
        return storage_error(texts::private_dir_not_created, "mkdir", current, error == EEXIST ? ENOTDIR : error);
    }
    return {};
}

}

Result<void> create_private_dirs(std::filesystem::path const& path)
{
    return create_private_tree(path);
}

Result<void> ensure_private_dir(std::filesystem::path const& path)
{
    struct stat info { };
    // lstat does not follow a final symbolic link, so a link here is refused below even when it
    // points at a directory. The tree is created only when lstat fails.
    if (::lstat(path.c_str(), &info) != 0) {
        TRY(create_private_tree(path));
    } else if (!S_ISDIR(info.st_mode)) {
        return Error::make(
            ErrorCode::InvalidData, std::string(texts::private_dir_invalid), "not a directory: " + path.string());
    }
    // Runs both for a directory found and for one just created, so an existing directory is
    // narrowed to exactly 0700.
    if (::chmod(path.c_str(), 0700) != 0)
        return storage_error(texts::private_dir_mode_not_set, "chmod", path, errno);
    return {};
}

Result<void> write_private_atomic(
    std::filesystem::path const& target, std::string_view bytes, PrivateWriteOptions const& options)
{
    auto parent = target.parent_path();
    if (parent.empty() || !target.has_filename())
        return Error::make(ErrorCode::InvalidData, std::string(texts::private_file_parent_invalid),
            "no parent directory: " + target.string());
    TRY(ensure_private_dir(parent));

    auto id = new_connector_id();
    if (id.is_error())
        return id.release_error();
    // The leading dot keeps the temporary file out of ordinary listings. O_EXCL below refuses the
    // name if anything already exists there.
    auto temporary = parent / ("." + id.value() + ".tmp");

    auto fail = [&](std::string_view call, int error_number) -> Error {
        ::unlink(temporary.c_str());
        return storage_error(texts::private_file_not_saved, call, temporary, error_number);
    };

    UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        // Nothing of ours exists under that name, so there is nothing to remove.
        return storage_error(texts::private_file_not_saved, "open", temporary, errno);
    }
    if (auto written = write_all(file.get(), bytes); written.is_error()) {
        ::unlink(temporary.c_str());
        return Error::make(ErrorCode::Io, std::string(texts::private_file_not_saved),
            temporary.string() + ": " + written.error().detail);
    }
    if (options.sync_file(file.get()) != 0)
        return fail("fsync", errno);
    file.reset();
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return fail("rename", errno);

    UniqueFd directory(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A directory that cannot be opened or synced is ignored: the rename already succeeded, so the
    // save is reported as done.
    if (directory)
        (void)options.sync_directory(directory.get());
    return {};
}

}
