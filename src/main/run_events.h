#pragma once

#include "main/app_handle.h"
#include "platform/types.h"

namespace app {

// Opened links, re-activation with no visible window, and the exit, at which the connector
// children and then the local home are stopped and the platform's workers waited for (within
// a limit). Main thread.
void handle_run_event(AppHandle const&, platform::RunEvent const&);

// Exactly "parvel-update://enroll", letters compared without regard to case.
bool is_enrollment_link(std::string_view url);

}
