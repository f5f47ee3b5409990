#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace support {

// One line of a LineReader.
struct Line {
    enum class End {
        Feed, // a line feed ended it
        StreamEnd, // the stream ended first: the last piece, without a line feed
        Cut, // longer than the limit: `text` is its first `limit` bytes, the rest was dropped
    };
    std::string text; // without its line feed
    End end = End::Feed;
};

// Cuts what a child writes to a pipe into lines. A line may hold `limit` bytes with its line
// feed; a longer one is handed on cut (and the rest of it up to its line feed dropped), so what
// is held stays under `limit` plus one read whatever the writer sends. A read error counts as the
// end of the stream. Borrows `fd`, which it only reads and polls (blocking or not). Blocks as its
// calls say: use it from a worker. One thread at a time.
class LineReader {
public:
    LineReader(int fd, std::size_t limit);

    // The next line, read until `deadline` (time_point::max() waits as long as it takes). None
    // when the deadline passes first (what came so far stays for the next call) or when the
    // stream has ended and every line was handed on (has_ended() tells which).
    std::optional<Line> next(
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
    // The next line from what has come and what can be read without waiting; none when no whole
    // line is there yet.
    std::optional<Line> next_ready();

    // The stream has ended: no more reads; lines already read are still handed on.
    bool has_ended() const { return m_ended; }
    int fd() const { return m_fd; }

private:
    enum class Wait { UntilDeadline, NotAtAll };
    std::optional<Line> next_line(Wait, std::chrono::steady_clock::time_point deadline);
    std::optional<Line> take_buffered();

    int m_fd;
    std::size_t m_limit;
    std::string m_pending;
    bool m_dropping = false; // the rest of a cut line is still coming
    bool m_ended = false;
};

}
