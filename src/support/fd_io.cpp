/*
 * Loops over read and write until the whole input is taken or the whole output is given, retrying
 * after EINTR. read_all bounds how much it keeps, and write_all wraps write_all_errno, adding the
 * errno text to a Result.
 */
#include "support/fd_io.h"

#include "support/common_texts.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace support {

Result<std::string> read_all(int fd, std::size_t limit)
{
    std::string bytes;
    char buffer[16384];
    for (;;) {
        // Never more than one byte past the limit, which is enough to know it was passed.
        std::size_t want = std::min(sizeof buffer, limit - bytes.size());
        // When the room left caps the request, one extra byte is asked for. With limit 10 and 10
        // bytes held, want is 0 and becomes 1, so any further byte proves the limit was passed.
        if (want < sizeof buffer)
            ++want;
        auto got = ::read(fd, buffer, want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return Error::make(
                ErrorCode::Io, std::string(texts::file_unreadable), std::string("read: ") + std::strerror(errno));
        // A zero read is end of file, and the bytes gathered so far, possibly none, are the
        // result.
        if (got == 0)
            return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
        // Each read asks at most one byte past the limit, so this check fires with exactly limit +
        // 1 bytes held.
        if (bytes.size() > limit)
            return Error::make(ErrorCode::InvalidData, std::string(texts::file_too_large),
                "read: more than " + std::to_string(limit) + " bytes");
    }
}

int write_all_errno(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        // Nothing taken without an error would repeat for ever.
        if (written <= 0)
            return written < 0 ? errno : EIO;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

Result<void> write_all(int fd, std::string_view bytes)
{
    if (int const error = write_all_errno(fd, bytes); error != 0)
        return Error::make(
            ErrorCode::Io, std::string(texts::file_unwritable), std::string("write: ") + std::strerror(error));
    return {};
}

}
