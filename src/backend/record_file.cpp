/*
 * Reads and replaces small private record files. Reading goes through a size-bounded regular-file
 * reader. Writing goes through a uniquely named temporary file in the target's folder, which is
 * synced and then renamed over the target.
 */
#include "backend/record_file.h"

#include "backend/texts.h"
#include "support/fd_io.h"
#include "support/identifiers.h"
#include "support/private_storage.h"
#include "support/regular_file.h"
#include "support/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace backend {

namespace {

Error save_failure(std::string const& what, std::filesystem::path const& path, int error)
{
    return Error::make(
        ErrorCode::Io, std::string(texts::record_unsavable), what + " " + path.string() + ": " + std::strerror(error));
}

}

std::optional<std::string> read_record_file(std::filesystem::path const& path)
{
    // Never waits: a FIFO in the record's place reads as no record.
    auto content = support::read_regular_file(path, record_size_limit);
    if (content.is_error())
        return std::nullopt;
    return content.release_value();
}

Result<void> write_record_file(std::filesystem::path const& path, std::string_view bytes)
{
    auto const folder = path.parent_path();
    if (auto made = support::create_private_dirs(folder); made.is_error())
        return Error::make(ErrorCode::Io, std::string(texts::record_unsavable), made.error().detail);

    auto const id = TRY(support::new_connector_id());
    auto const temporary = folder / ("." + path.stem().string() + "-" + id + ".tmp");
    // O_EXCL makes the open fail rather than reuse an existing file; keeping the temporary in the
    // target's folder keeps the rename within one file system.
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd)
        return save_failure("open", temporary, errno);

    auto fail = [&](char const* what) {
        // errno is saved first, since closing and unlinking may change it before it is reported.
        int saved = errno;
        fd.reset();
        ::unlink(temporary.c_str());
        return save_failure(what, temporary, saved);
    };
    if (auto written = support::write_all(fd.get(), bytes); written.is_error()) {
        fd.reset();
        ::unlink(temporary.c_str());
        return Error::make(
            ErrorCode::Io, std::string(texts::record_unsavable), temporary.string() + ": " + written.error().detail);
    }
    // Synced before the rename, so the target name is switched only after the new bytes are
    // flushed.
    if (::fsync(fd.get()) != 0)
        return fail("fsync");
    fd.reset();
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return fail("rename");
    return {};
}

}
