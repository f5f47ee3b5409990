#pragma once

#include <chrono>

namespace support {

// Waits until `fd` has something to read (or its writer closed it) or `deadline` passes, and
// says which came first; time_point::max() waits as long as it takes. A failed poll counts as
// readable, so the read that follows reports it. Blocks: call it from a worker.
bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline);

}
