#include "support/regular_file.h"

#include "support/common_texts.h"
#include "support/fd_io.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace support {

namespace {

Error open_error(std::string_view user_text, std::string_view call, std::filesystem::path const& path, int error)
{
    // ELOOP: a symbolic link where none is followed. ENXIO: a FIFO nobody reads, opened for writing
    // without waiting. Both are something planted in the file's place.
    auto code = error == ENOENT              ? ErrorCode::NotFound
        : (error == ELOOP || error == ENXIO) ? ErrorCode::Refused
                                             : ErrorCode::Io;
    return Error::make(
        code, std::string(user_text), std::string(call) + " " + path.string() + ": " + std::strerror(error));
}

Error refused(std::string_view user_text, std::filesystem::path const& path, std::string_view why)
{
    return Error::make(ErrorCode::Refused, std::string(user_text), path.string() + ": " + std::string(why));
}

// Opened with O_NONBLOCK only so that the open itself cannot wait; the file is a regular one by
// now, and whoever gets the descriptor (a child's standard output, say) expects it blocking.
Result<void> make_blocking(int fd, std::string_view user_text, std::filesystem::path const& path)
{
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return open_error(user_text, "fcntl", path, errno);
    return {};
}

}

Result<UniqueFd> open_regular_for_reading(std::filesystem::path const& path, FinalLink link)
{
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (link == FinalLink::Refuse ? O_NOFOLLOW : 0);
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd)
        return open_error(texts::file_unreadable, "open", path, errno);
    struct stat info { };
    if (::fstat(fd.get(), &info) != 0)
        return open_error(texts::file_unreadable, "fstat", path, errno);
    if (!S_ISREG(info.st_mode))
        return refused(texts::file_unreadable, path, "not a regular file");
    TRY(make_blocking(fd.get(), texts::file_unreadable, path));
    return fd;
}

Result<std::string> read_regular_file(std::filesystem::path const& path, std::size_t limit, FinalLink link)
{
    auto fd = TRY(open_regular_for_reading(path, link));
    auto bytes = read_all(fd.get(), limit);
    if (bytes.is_error())
        return Error::make(bytes.error().code, bytes.error().user_text, path.string() + ": " + bytes.error().detail);
    return bytes;
}

Result<UniqueFd> open_private_for_writing(std::filesystem::path const& path, WriteStart start)
{
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (start == WriteStart::Append)
        flags |= O_APPEND;
    UniqueFd fd(::open(path.c_str(), flags, 0600));
    if (!fd)
        return open_error(texts::file_unwritable, "open", path, errno);
    struct stat info { };
    if (::fstat(fd.get(), &info) != 0)
        return open_error(texts::file_unwritable, "fstat", path, errno);
    if (!S_ISREG(info.st_mode))
        return refused(texts::file_unwritable, path, "not a regular file");
    // Writing in place into a file linked elsewhere would change that other file too.
    if (info.st_nlink != 1)
        return refused(texts::file_unwritable, path, "the file has other hard links");
    if ((info.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0)
        return open_error(texts::file_unwritable, "fchmod", path, errno);
    if (start == WriteStart::Truncate && ::ftruncate(fd.get(), 0) != 0)
        return open_error(texts::file_unwritable, "ftruncate", path, errno);
    TRY(make_blocking(fd.get(), texts::file_unwritable, path));
    return fd;
}

}
