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
// table's own; every other command takes its body from `bodies`. A command without its body, a
// body for a name the table does not have, or one of the other mode is a bug: building the
// table stops the program, naming the command.
std::vector<CommandDefinition> build_command_table(CommandBodies bodies, AppLocalUrlTest is_app_local_url);

// The commands whose bodies build_command_table takes, by mode.
struct BodyNames {
    std::vector<std::string> sync;
    std::vector<std::string> async;
};
BodyNames command_body_names();

}
