/*
 * Turns an Error into one line on standard error. log_error and log_failure each build their text
 * from the error's code name and detail, then hand it to write_line. write_line replaces embedded
 * line breaks with spaces, adds the final newline, and sends the line with a single write_all
 * while holding a function-local static mutex that every caller shares.
 */
#include "support/log.h"

#include "support/fd_io.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <unistd.h>

namespace support {

namespace {

std::string_view code_name(ErrorCode code)
{
    switch (code) {
    case ErrorCode::Failed:
        return "Failed";
    case ErrorCode::NotFound:
        return "NotFound";
    case ErrorCode::Io:
        return "Io";
    case ErrorCode::InvalidData:
        return "InvalidData";
    case ErrorCode::TimedOut:
        return "TimedOut";
    case ErrorCode::Busy:
        return "Busy";
    case ErrorCode::Refused:
        return "Refused";
    case ErrorCode::Cancelled:
        return "Cancelled";
    case ErrorCode::Unsupported:
        return "Unsupported";
    }
    VERIFY(false);
}

// One write a line, and one writer at a time: a line longer than the pipe's atomic size would
// otherwise be cut by another thread's.
void write_line(std::string line)
{
    std::replace_if(
        line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    // Added after the replacement, so this is the only newline in the line and it always ends it.
    line += '\n';
    static std::mutex s_stderr_lock;
    std::lock_guard lock(s_stderr_lock);
    (void)write_all(STDERR_FILENO, line);
}

}

void log_error(std::string_view where, Error const& error)
{
    std::string line = "parvel: ";
    line += where;
    line += ": ";
    line += code_name(error.code);
    if (!error.detail.empty()) {
        line += ": ";
        line += error.detail;
    }
    write_line(std::move(line));
}

void log_failure(std::string_view lead, Error const& error)
{
    std::string line(lead);
    line += error.user_text;
    // With an empty user text no space is added, so a lead of "x: " with an Io error gives "x:
    // (Io)" rather than "x:  (Io)".
    if (!error.user_text.empty())
        line += ' ';
    line += '(';
    line += code_name(error.code);
    if (!error.detail.empty()) {
        line += ": ";
        line += error.detail;
    }
    line += ')';
    write_line(std::move(line));
}

}
