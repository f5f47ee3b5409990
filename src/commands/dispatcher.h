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
// blocking part on the pool) and answers exactly once. Keeps no state of its own besides the
// table, which does not change.
class Dispatcher {
public:
    Dispatcher(std::vector<CommandDefinition> table, BusyFlags& busy, BlockingRunner run_blocking);

    // Any thread, as the platform's bridge readers call it (fits platform::CommandReader): reads
    // the arguments and applies the window check, which answer a refusal; for a call they let
    // through, returns what runs it on the main thread (the busy flag, then the body or its
    // blocking part), holding its responder. For a name that is no command, returns nothing and
    // leaves the responder to the platform, which answers "not found". Window checks and record
    // readers are plain functions of their input, so they may run on any thread.
    std::function<void()> read(platform::CommandCall& call) const;

    // Main thread: read() and, for a call let through, the rest at once. True when `call.name` is
    // a command: its responder is taken and answers, now or later from the pool. False for any
    // other name: the call keeps its responder. Fits platform::CommandHandler.
    bool invoke(platform::CommandCall& call);

    std::vector<std::string> names() const;
    CommandDefinition const* find(std::string_view name) const;

private:
    // Main thread.
    void run(CommandDefinition const&, CallingWindow const&, Arguments const&, platform::Responder&) const;
    void run_async(CommandDefinition const&, CallingWindow const&, Arguments const&, platform::Responder&) const;

    std::vector<CommandDefinition> m_table;
    BusyFlags& m_busy;
    BlockingRunner m_run_blocking;
};

}
