#pragma once

#include "support/result.h"

#include <functional>
#include <string>

namespace platform {

// Starts a thread that nobody joins (workers, readers, timers): it must capture only what it
// owns and end on its own. `name` (at most 15 bytes shown) helps debuggers. Fails only when the
// system cannot create a thread.
Result<void> spawn_detached(std::string name, std::function<void()> body);

}
