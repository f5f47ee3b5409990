#pragma once

#include "main/app_handle.h"
#include "reach/local_home.h"

namespace app {

// What publishing on the tailnet uses of the local home, taken from the shell's services at each
// use, so a hook a test replaced there holds for reach too. Made once, after
// register_shell_services. Any thread.
reach::LocalHome& reach_local_home(AppHandle const&);

}
