#pragma once

#include "support/result.h"

namespace platform {

// Opens the desktop's display for GTK, which building the application needs first. The error
// says why there is none (no display named, or one that refuses the connection) instead of GTK
// ending the process on its own. Main thread, before the platform is made.
Result<void> open_gtk_display();

}
