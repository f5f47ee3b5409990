#pragma once

#include "support/result.h"
#include "support/unique_fd.h"

#include <cstddef>
#include <filesystem>
#include <string>

// Opening the small files of the application's folders so that whatever is planted in a file's
// place (a FIFO, a device, a socket, a link) fails the open at once instead of holding the
// thread that opens it: a FIFO without a writer or a reader would otherwise block open() or
// read() for ever.
namespace support {

// Whether a symbolic link in the last component of the path is followed.
enum class FinalLink { Refuse, Follow };

// Opens `path` for reading without waiting. Anything but a regular file fails with
// ErrorCode::Refused; a path that does not exist with ErrorCode::NotFound; other failures with
// ErrorCode::Io. The descriptor is close-on-exec and blocking again. Any thread.
Result<UniqueFd> open_regular_for_reading(std::filesystem::path const& path, FinalLink link = FinalLink::Refuse);

// The whole of a regular file of at most `limit` bytes, opened as open_regular_for_reading()
// does; a larger one fails with ErrorCode::InvalidData. Blocks on the disk.
Result<std::string> read_regular_file(
    std::filesystem::path const& path, std::size_t limit, FinalLink link = FinalLink::Refuse);

// Where writing starts in the file opened by open_private_for_writing().
enum class WriteStart { Truncate, Append, Keep };

// Opens `path` for writing one of the application's own files in place: a missing file is
// created with mode 0600, an existing one is narrowed to 0600 (an earlier version may have left it
// wider). A symbolic link, a FIFO, a device, a socket, a directory or a file with other hard
// links in its place fails with ErrorCode::Refused, at once and without being changed;
// truncation comes only after those checks. Other failures give ErrorCode::Io. The descriptor is
// close-on-exec and blocking again. Any thread.
Result<UniqueFd> open_private_for_writing(std::filesystem::path const& path, WriteStart start);

}
