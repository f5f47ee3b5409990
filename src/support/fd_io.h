#pragma once

#include "support/result.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace support {

// Reads `fd` up to its end, going on after short and interrupted reads. More than `limit` bytes
// fail with ErrorCode::InvalidData as soon as one byte past the limit has come, so a huge or
// endless input costs no more than that; a failed read fails with ErrorCode::Io and the errno in
// the detail. Blocks until end of file: give it files, or pipes whose writer ends.
Result<std::string> read_all(int fd, std::size_t limit);

// Writes every byte of `bytes`, going on after short and interrupted writes; a failed write fails
// with ErrorCode::Io and the errno in the detail. A pipe or socket whose reader is gone gives
// EPIPE only where SIGPIPE is ignored (as in the application) or blocked; elsewhere the signal
// ends the process. Blocks until the last byte is taken.
Result<void> write_all(int fd, std::string_view bytes);

// The same, for callers that word the failure themselves: 0 once every byte is written, else the
// errno of the write that failed (EIO for one that took nothing without an error).
int write_all_errno(int fd, std::string_view bytes);

}
