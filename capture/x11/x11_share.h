#pragma once

#include "capture/output.h"

namespace capture::x11 {

// Runs a display share on the X display named by $DISPLAY: checks the server, shows the picker
// and serves the peer on `input_fd` and `output`. Returns the exit status.
int run_share(bool allow_control, int input_fd, Output& output);

}
