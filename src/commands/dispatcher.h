#pragma once

#include "commands/busy_flags.h"
#include "commands/command_definition.h"
#include "platform/command_call.h"

#include <functional>
#include <string>
#include <vector>

namespace commands {

// Runs `task` on the blocking pool within the share of the calling window `label`. A task that
// is destroyed without running counts as cancelled: its call is still answered and its busy
// flag released.
using BlockingRunner = std::function<void(std::string const& label, std::function<void()> task)>;

// The single entry for the page commands: matches the name exactly, reads the arguments in
// order, applies the command's window check, then runs the body (on the main thread, or its
// blocking part on the pool) and answers exactly once. Main thread only; keeps no state of
// its own besides the table.
class Dispatcher {
public:
    Dispatcher(std::vector<CommandDefinition> table, BusyFlags& busy, BlockingRunner run_blocking);

    // True when `call.name` is a command: its responder is taken and answers, now or later
    // from the pool. False for any other name: the call keeps its responder, so the platform
    // answers "not found". Fits platform::CommandHandler.
    bool invoke(platform::CommandCall& call);

    std::vector<std::string> names() const;
    CommandDefinition const* find(std::string_view name) const;

private:
    void run_async(CommandDefinition const&, platform::CommandCall&);

    std::vector<CommandDefinition> m_table;
    BusyFlags& m_busy;
    BlockingRunner m_run_blocking;
};

}
