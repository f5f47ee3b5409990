#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace capture {

// Collects request lines from chunks of standard input. The peer writes one line and waits for
// the answer, so a chunk that holds more than the end of one line is a protocol violation.
class LineFramer {
public:
    // A line with its line feed takes at most this many bytes.
    static constexpr std::size_t max_pending = 512;

    enum class Status {
        NeedMore,
        Line,
        Violation,
    };
    struct Result {
        Status status;
        std::string line; // the bytes before the line feed, for Status::Line
    };

    Result feed(std::string_view chunk);
    bool has_pending() const { return !m_pending.empty(); }

private:
    std::string m_pending;
};

}
