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

// Reads a call off the main thread, before anything runs on it: for a call it refuses
// (arguments it cannot read, a window it does not serve) it answers the refusal and returns
// nothing; for a call it takes it returns the rest of the call, which the platform runs on the
// main thread unless the call's page has gone by then (the rest is then destroyed without
// running, and answers through the responder it holds). A name it does not know it leaves
// unanswered, returning nothing: the command handler gets the call on the main thread. Must not
// touch what belongs to the main thread.
using CommandReader = std::function<std::function<void()>(CommandCall&)>;

}
