/*
 * Blocks in poll on one descriptor in slices of at most a minute, recomputing the remaining time
 * before each slice, so interrupts and long waits still end at the deadline.
 */
#include "support/wait_readable.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace support {

bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline)
{
    using Clock = std::chrono::steady_clock;
    for (;;) {
        int timeout = -1;
        if (deadline != Clock::time_point::max()) {
            // Rounding up keeps poll from waking just before the deadline; 1.2 ms left becomes 2
            // ms. A slice that times out returns 0 and loops back here.
            auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (remaining <= 0)
                return false;
            timeout = static_cast<int>(std::min<long long>(remaining, 60'000));
        }
        pollfd waiting { fd, POLLIN, 0 };
        int ready = ::poll(&waiting, 1, timeout);
        if (ready > 0 || (ready < 0 && errno != EINTR))
            return true;
    }
}

}
