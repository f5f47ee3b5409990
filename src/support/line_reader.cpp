/*
 * Buffers bytes from the descriptor in m_pending and hands out lines through take_buffered, which
 * is called before every read. next waits up to a deadline, and next_ready polls with a zero
 * timeout. m_dropping carries a cut line across calls until its feed arrives, and m_ended stops
 * reading.
 */
#include "support/line_reader.h"

#include "support/result.h"
#include "support/wait_readable.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace support {

LineReader::LineReader(int fd, std::size_t limit)
    : m_fd(fd)
    , m_limit(limit)
{
    VERIFY(limit > 0);
}

std::optional<Line> LineReader::next(std::chrono::steady_clock::time_point deadline)
{
    return next_line(Wait::UntilDeadline, deadline);
}

std::optional<Line> LineReader::next_ready()
{
    return next_line(Wait::NotAtAll, {});
}

std::optional<Line> LineReader::take_buffered()
{
    for (;;) {
        auto const feed = m_pending.find('\n');
        if (m_dropping) {
            if (feed == std::string::npos) {
                m_pending.clear();
                return std::nullopt;
            }
            m_pending.erase(0, feed + 1);
            m_dropping = false;
            continue;
        }
        // A feed at an index below the limit fits. With limit 4, "abc\n" (feed at 3) is a whole
        // line, while "abcd\n" (feed at 4) is cut to "abcd".
        if (feed != std::string::npos && feed < m_limit) {
            Line line { m_pending.substr(0, feed), Line::End::Feed };
            m_pending.erase(0, feed + 1);
            return line;
        }
        if (feed != std::string::npos || m_pending.size() >= m_limit) {
            Line line { m_pending.substr(0, m_limit), Line::End::Cut };
            if (feed != std::string::npos) {
                m_pending.erase(0, feed + 1);
            } else {
                // With no feed yet, the overflow is discarded, and m_dropping discards further
                // bytes up to the next feed.
                m_pending.clear();
                m_dropping = true;
            }
            return line;
        }
        // A short unterminated remainder is handed out only after the stream has ended, and it is
        // marked StreamEnd.
        if (m_ended && !m_pending.empty()) {
            Line line { std::move(m_pending), Line::End::StreamEnd };
            m_pending.clear();
            return line;
        }
        return std::nullopt;
    }
}

std::optional<Line> LineReader::next_line(Wait wait, std::chrono::steady_clock::time_point deadline)
{
    char buffer[8192];
    for (;;) {
        if (auto line = take_buffered())
            return line;
        if (m_ended)
            return std::nullopt;
        if (wait == Wait::UntilDeadline) {
            if (!wait_readable(m_fd, deadline))
                return std::nullopt;
        } else {
            pollfd ready { m_fd, POLLIN, 0 };
            int polled = ::poll(&ready, 1, 0);
            if (polled == 0 || (polled < 0 && errno == EINTR))
                return std::nullopt;
        }
        ssize_t got = ::read(m_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait == Wait::NotAtAll || std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            continue;
        }
        // A zero read is end of file, and any other read error counts the same; looping back lets
        // take_buffered hand out what remains.
        if (got <= 0) {
            m_ended = true;
            continue;
        }
        m_pending.append(buffer, static_cast<std::size_t>(got));
    }
}

}
