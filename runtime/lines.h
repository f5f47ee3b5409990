#pragma once

#include "runtime/run_context.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace runtime {

// Reads standard input line by line, byte for byte, and records every line it takes in the
// transcript (`stdin` events; `stdin_end` at end of input).
class StdinReader {
public:
    explicit StdinReader(RunContext const& context)
        : m_context(context)
    {
    }

    // The next line without its line feed, or none at end of input. A last piece without a line
    // feed is returned (and recorded as incomplete) too.
    std::optional<std::string> read_line();

    // Like read_line, but gives up after `limit` and then answers none with timed_out() true.
    std::optional<std::string> read_line_for(std::chrono::milliseconds limit);
    bool timed_out() const { return m_timed_out; }
    bool at_end() const { return m_at_end; }

    // Waits for end of input, recording whatever else arrives.
    void drain();

private:
    std::optional<std::string> take_buffered_line();
    bool fill(int timeout_ms);

    RunContext const& m_context;
    std::string m_buffer;
    bool m_at_end = false;
    bool m_timed_out = false;
};

// Parses a received JSON line; records a violation when it is not JSON, or not written compactly
// with its members in byte order (nlohmann's std::map keeps them sorted, so a faithful line reads
// back identically).
std::optional<Json> parse_checked_line(RunContext const&, std::string const& line, std::string const& what);

// Writes bytes to standard output completely; false when the reader has gone.
bool write_out(std::string const& bytes);
bool write_json_line(Json const& value);

// How the control section of a line-speaking mode shapes its answer. Members (all optional):
//   delay_ms      wait before answering
//   silent        write no answer
//   hang          never answer and never end (until killed)
//   reply         a JSON value written instead of the usual answer
//   raw           bytes written instead of the usual answer (no line feed added)
//   before_lines  raw lines (each followed by a line feed) written before the answer
//   extra_lines   raw lines written after the answer
//   exit_code     the status to end with
//   exit_after_reply  end right after answering instead of waiting for end of input
//   ignore_eof    keep running after end of input until killed
struct ReplyScript {
    int delay_ms = 0;
    bool silent = false;
    bool hang = false;
    std::optional<Json> reply;
    std::optional<std::string> raw;
    std::vector<std::string> before_lines;
    std::vector<std::string> extra_lines;
    int exit_code = 0;
    bool exit_after_reply = false;
    bool ignore_eof = false;

    static ReplyScript from(Json const& section);
};

// Writes the answer as the script says (the usual answer is `usual`).
void answer(ReplyScript const&, Json const& usual);

// Ends the way the script says: waits for end of input unless told otherwise, then exits.
[[noreturn]] void finish(RunContext const&, StdinReader&, ReplyScript const&);

[[noreturn]] void hang_forever();

void sleep_ms(int ms);

}
