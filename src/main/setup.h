#pragma once

#include "main/app_handle.h"
#include "support/result.h"

#include <cstdint>

namespace app {

// Runs once on the main thread when the loop is ready: installs the menu and the shell windows'
// grant, refuses a production build without its packaged runtime, starts the connector pass,
// opens the first window (the starting page with the connect worker, a saved remote home, or
// the welcome window) and, for production builds on the canary channel, checks for updates.
// An error stops the application.
Result<void> setup_app(AppHandle const&);

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_unix_ms();

}
