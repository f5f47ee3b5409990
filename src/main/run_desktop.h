#pragma once

namespace app {

// The application on the GTK platform: builds the configuration, runs the installation check
// for --check-standalone, or makes the platform, the managed states and the handlers and runs
// the loop. Answers the program's exit status. Once per process, from main: the calling thread
// becomes the main thread.
int run_desktop(int argc, char** argv);

}
