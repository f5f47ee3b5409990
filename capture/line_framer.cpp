#include "capture/line_framer.h"

namespace capture {

LineFramer::Result LineFramer::feed(std::string_view chunk)
{
    if (m_pending.size() + chunk.size() > max_pending)
        return { Status::Violation, {} };
    m_pending.append(chunk);
    auto const feed_at = m_pending.find('\n');
    if (feed_at == std::string::npos)
        return { Status::NeedMore, {} };
    if (feed_at + 1 != m_pending.size())
        return { Status::Violation, {} };
    std::string line = m_pending.substr(0, feed_at);
    m_pending.clear();
    return { Status::Line, std::move(line) };
}

}
