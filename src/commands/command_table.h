#pragma once

#include "commands/command_definition.h"
#include "commands/window_guards.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace commands {

// The bodies that subsystems hand to the table, by command name. A command's arguments, window
// check, mode, busy flag and failure text are the table's; the body only does the work.
struct CommandBodies {
    std::map<std::string, SyncBody, std::less<>> sync;
    std::map<std::string, AsyncPrepare, std::less<>> async;
    // The reader of a command's record argument (model and enrollment inputs), by command name.
    std::map<std::string, RecordReader, std::less<>> record_readers;
};

// The reader of the install choice: `reach` a boolean, `name` and `email` texts or null.
Result<void> check_local_choice(nlohmann::json const& choice);

// All page commands: 63 synchronous, 20 asynchronous. Host stubs and fixed failures are the
// table's own; a command without a body in `bodies` answers texts::not_built_yet. A body for a
// name the table does not have, or of the other mode, is a bug.
std::vector<CommandDefinition> build_command_table(CommandBodies bodies, AppLocalUrlTest is_app_local_url);

}
