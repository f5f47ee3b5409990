#pragma once

#include "main/app_handle.h"
#include "support/result.h"

namespace app {

// Runs once on the main thread when the loop is ready: installs the menu and the shell windows'
// grant, refuses a production build without its packaged runtime, starts the connector pass,
// opens the first window (the starting page with the connect worker, a saved remote home, or
// the welcome window), gives a recorded hold whose end is still ahead its timer and, for
// production builds on the canary channel, checks for updates. The local home's clock tells the
// time. An error stops the application.
Result<void> setup_app(AppHandle const&);

}
