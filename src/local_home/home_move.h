#pragma once

#include "local_home/services.h"
#include "support/result.h"

#include <filesystem>

// Moving the local home to another computer: the move-out worker exports it into a move package
// and retires it here, the move-in worker imports a package into this computer's home. Both talk
// to the user only through blocking dialogs and report nothing to pages.
//
// One move at a time: while a worker runs (State::move_busy) another is refused with a
// message. While a worker has the home stopped and the runtime works on the home folder, it
// holds the lifecycle exclusion (the connection gate), so no connect flow, erase, backup or restore
// runs meanwhile; the exclusion is never held across a dialog.
namespace local_home {

// The move-in worker's body. Blocks on dialogs and the runtime: run it on its own thread.
void import_move_package(Services&);

// The move-out worker's body. Blocks on dialogs and the runtime: run it on its own thread.
void export_move_package(Services&);

// Renames `<from>/home` to `<to>/home`; the file system's error as it is.
Result<void> move_home_dir(std::filesystem::path const& from, std::filesystem::path const& to);

}
