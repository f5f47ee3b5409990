#pragma once

#include "platform/responder.h"
#include "platform/types.h"

#include <functional>
#include <string>

namespace platform {

// The calling window of a page command, as the platform saw it: never taken from the arguments.
struct CallingWindow {
    std::string label;
    std::string url; // the window's current URL when the call arrived; empty when unreadable
};

// One page command call. The handler that takes it moves `responder` out and answers through
// it, now or later from any thread.
struct CommandCall {
    std::string name;
    Json args; // normally a JSON object; pages may send any JSON value
    CallingWindow window;
    Responder responder;
};

// Returns true when it took the call; for false the platform answers the page "command not found".
using CommandHandler = std::function<bool(CommandCall&)>;

}
