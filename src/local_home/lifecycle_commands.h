#pragma once

#include "commands/command_table.h"
#include "local_home/services.h"

#include <cstdint>
#include <optional>
#include <string>

namespace local_home {

// The body of local_server_start: marks the installed local home to run and asks the connect
// flow for it; a home not set up is refused. Whether it then starts shows in the phase. Main thread.
Result<void> start_local_home(Services&);

// The body of local_server_stop: stops the local home. With `forget` it is no longer to run; otherwise a hold is
// recorded, ending after `minutes` (at most a day) when given, and a timer then starts it again. Main thread.
Result<void> hold_or_forget_local_home(Services&, bool forget, std::optional<std::uint64_t> minutes);

// The body of local_server_erase: stops the local home, withdraws its tailnet publication (the
// tool may take a moment), moves its folder, owner key and port file into a new "erased-" folder
// of the data folder, forgets the local home and shows the welcome window; answers that folder's path. With nothing to
// move no folder is made and the answer is the folder that holds an erased home (empty when
// none): the record's `erased` keeps naming that folder. Only a finished erase leaves the home there: when the folder
// cannot be made or filled, or the saved homes or the record cannot be saved, the home goes back where it was, the
// records stay as they were, and a home that ran is started again. Refused with "正在设置" while an installation runs
// or a connect flow holds the connection gate; holds the gate itself until the records are reset, so no connect flow
// starts a home on the folder meanwhile. Blocks: runs on the blocking pool.
Result<std::string> erase_local_home(Services&);

// The bodies of local_server_status, local_server_start, local_server_stop, local_server_erase
// and local_server_restart. `services` outlives the table.
void add_lifecycle_commands(commands::CommandBodies&, Services& services);

}
