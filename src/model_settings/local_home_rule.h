#pragma once

#include "backend/local_state.h"

#include <cstdint>

namespace model_settings {

// Whether new settings call for a restart of the local home: only when the application's own
// home runs, or the local record says the home is meant to run (local_home_meant_to_run).
// Otherwise the file alone changes and the next start reads it, so a save never starts a home
// the user did not ask for nor takes the live window from a remote home.
bool local_home_wants_restart(bool own_home_running, backend::LocalState const&, std::uint64_t now_ms);

}
