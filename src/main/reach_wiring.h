#pragma once

#include "main/app_handle.h"
#include "reach/local_home.h"
#include "reach/tailscale_tool.h"

namespace app {

// Registers what publishing on the tailnet uses of the local home, taken from the local home's
// services at each use, so a hook a test replaced there holds for reach too. Once, at start-up,
// on the main thread, after register_local_home_services.
void register_reach_local_home(AppHandle const&);

// The registered one. Any thread.
reach::LocalHome& reach_local_home(AppHandle const&);

// The tool found the usual way, with the time limits of the registered settings. Any thread.
reach::TailscaleOptions tailscale_options(AppHandle const&);

}
