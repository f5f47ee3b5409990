#pragma once

#include "commands/dispatcher.h"

namespace platform {
class Platform;
struct CommandCall;
}

namespace commands {

// Hands the platform's page calls to the dispatcher. A call it does not take keeps its
// responder, so the platform answers "not found". Main thread, like the dispatcher.
bool dispatch_platform_call(Dispatcher&, platform::CommandCall&);

// Runs asynchronous commands' blocking parts on the platform's blocking pool.
BlockingRunner platform_blocking_runner(platform::Platform&);

}
