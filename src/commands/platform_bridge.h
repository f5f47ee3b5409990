#pragma once

#include "commands/dispatcher.h"

namespace platform {
class Platform;
}

namespace commands {

// Runs asynchronous commands' blocking parts on the platform's blocking pool, each within its
// calling window's share.
BlockingRunner platform_blocking_runner(platform::Platform&);

}
