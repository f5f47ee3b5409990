#pragma once

#include "stable_update/update_gate.h"
#include "stable_update/update_release.h"
#include "stable_update/update_services.h"

namespace stable_update {

// Which channel answers and what it found: the canary choice first when one is set, else (or
// when it says so) the stable endpoints. A stable release whose package URL is not https fails
// here, before anything is downloaded. Blocks, on a prompt of the keychain too when the user
// asked.
CheckOutcome run_check_phase(UpdateServices const&, bool user_initiated);

// The check task: the check, then the release flow, or the dialog for "no update" and failures
// (only when the user asked, except for failures after the confirmation). Releases the gate on
// every ending except a successful restart.
void run_update_check(UpdateServices const&, GateHolder, bool user_initiated);

// Takes the gate with one swap and starts run_update_check on a thread of its own; a held gate
// makes this a silent no-op. Any thread; returns at once.
void spawn_update_check(UpdateGate const&, UpdateServices, bool user_initiated);

}
