#pragma once

#include "commands/command_arguments.h"
#include "commands/window_guards.h"
#include "support/result.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace commands {

struct CommandInput {
    CallingWindow const& window;
    Arguments const& args;
};

// A synchronous body runs on the main thread and must not block for long. It answers JSON null
// when it has nothing to return; its error's user_text is the page's answer, unchanged.
using SyncBody = std::function<Result<nlohmann::json>(CommandInput const&)>;

// The blocking part of an asynchronous command; it runs on the blocking pool.
using BlockingWork = std::function<Result<nlohmann::json>()>;

// Runs on the main thread after the arguments, the window check and the busy flag: checks that
// must come before the blocking part, then hands over the values the blocking part needs.
using AsyncPrepare = std::function<Result<BlockingWork>(CommandInput const&)>;

using WindowCheck = std::function<Result<void>(CallingWindow const&)>;

enum class BusyFlag {
    None,
    Install, // `install_busy`; taking it also clears `install_cancel`
    Reach, // `reach_busy`
    Restore, // `restore_busy`
};

// One row of the command table.
struct CommandDefinition {
    std::string name;
    std::vector<ArgSpec> args = {}; // in reading order
    WindowCheck check = {};
    SyncBody sync_body = {}; // exactly one of these two
    AsyncPrepare async_prepare = {};
    BusyFlag busy = BusyFlag::None;
    // The answer when an asynchronous command's blocking part ends without a result; none
    // answers texts::task_not_done.
    std::optional<std::string> task_failure_text = {};

    bool is_async() const { return static_cast<bool>(async_prepare); }
};

}
