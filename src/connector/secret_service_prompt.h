#pragma once

// The Secret Service's prompts, for SecretServiceStore alone: asking the service to unlock or make
// a keyring, and waiting for the person's answer.
#include "support/result.h"

#include <gio/gio.h>

#include <functional>
#include <string>
#include <vector>

namespace connector {

// A failure of the Secret Service: no text for the person (the caller has its own), the detail
// for the log.
Error service_failure(std::string detail);
Error service_failure(char const* call, GError*);

// Moves a call's time limit while it waits for the person.
class PromptClock {
public:
    virtual void prompt_began() = 0;
    virtual void prompt_ended() = 0;

protected:
    ~PromptClock() = default;
};

struct PromptCall {
    GDBusProxy* service; // org.freedesktop.Secret.Service of the call
    GCancellable* cancellable; // cancelled at the call's limit and at the exit
    PromptClock& clock;
};

// Runs `ask` once it is this call's turn: across the process one call at a time asks the person,
// and the others wait. The wait and `ask` count as the person's time. Fails when the call is
// cancelled first. Blocks.
Result<void> in_prompt_turn(PromptCall const&, std::function<Result<void>()> const& ask);

// Asks the service to unlock the objects (items or collections) and, when the service wants to ask
// the person, waits for the answer: a dismissed prompt fails. A call that gives up waiting (its
// limit, the exit) leaves the prompt to the person. Call it in the prompt turn.
Result<void> request_unlock(PromptCall const&, std::vector<std::string> const& paths);

// Asks the service for a collection under the alias "default": the service asks the person to
// make one when there is none. Otherwise as request_unlock.
Result<void> request_default_keyring(PromptCall const&);

}
