#pragma once

#include "local_home/services.h"
#include "support/result.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace local_home {

struct BackupOptions {
    // Names the archive: Unix time in whole seconds.
    std::function<std::int64_t()> now_seconds = {};
};

// The blocking body of local_server_backup: a private gzip tar of the home (and owner-key and
// model.env when they are files) as `backups/parvel-<seconds>.tar.gz` in the data folder, a
// private copy in `copyTo` when one is set, and only the two newest archives kept. A running
// home is stopped first and started again afterwards whatever the outcome; the connection gate is
// held from the stop until the archive work is done, so no connect flow starts a home on the
// folder meanwhile, and a backup that finds the gate taken answers commands::texts::busy. One
// backup at a time (State::backup_busy): a second answers texts::backup_busy and touches nothing.
// A failed copy leaves the backup done: it is logged and recorded (backup_copy_problem.h) for
// the status until a copy goes through. Tells every window the new status and answers the
// archive's path. Blocks: call it from the pool.
Result<std::string> back_up_local_home(Services&, BackupOptions const& = {});

// Stores `nightly` and `copyTo` (an absolute path of an existing folder, or none to clear it),
// forgets a failed copy when copyTo changes, and tells every window the new status. Blocks on
// the disk briefly.
Result<void> set_backup_settings(Services&, bool nightly, std::optional<std::string> const& copy_to);

}
