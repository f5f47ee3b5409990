#pragma once

#include <functional>
#include <string>

namespace platform {

// Starts a thread that nobody joins (workers, readers, timers): it must capture only what it
// owns and end on its own. `name` (at most 15 bytes shown) helps debuggers. A process that cannot
// create a thread cannot go on: this is the one place that decides so, and it stops the program
// with the reason on standard error.
void spawn_detached(std::string name, std::function<void()> body);

}
