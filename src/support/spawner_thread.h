#pragma once

#include "support/result.h"

#include <functional>

namespace support {

// Runs `job` on the one thread that forks every child and waits until it is done. The thread
// is started on first use and lives as long as the process, because the kernel sends a child's
// PR_SET_PDEATHSIG signal when the thread that forked it ends, not the process: a child forked
// on a worker that finishes early would be killed with it. The thread blocks every signal, so no
// handler of the application runs there. Fails only when the thread cannot be started.
Result<void> run_on_spawner_thread(std::function<void()> job);

}
