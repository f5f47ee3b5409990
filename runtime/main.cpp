/*
 * Entry point that records the start of the run and hands the context to the function for the
 * named mode; that function's result becomes the exit status. An unknown mode is recorded as a
 * violation and ends with status 2 after a usage line on standard error. Three modes that take no
 * arguments record a violation when any follow, but they still run.
 */
#include "runtime/environment.h"
#include "runtime/modes.h"

#include <signal.h>

#include <cstdio>
#include <map>

using namespace runtime;

int main(int argc, char** argv)
{
    // Replies go to pipes that the application may close at any time.
    signal(SIGPIPE, SIG_IGN);
    RunContext context = make_context(argc, argv);
    record_start(context);
    // Each mode runs to its end inside its function, so the map only picks one and passes the
    // context on.
    static std::map<std::string, int (*)(RunContext const&)> const modes = {
        { "server", run_server },
        { "model-capabilities", run_model_capabilities },
        { "computer-connector", run_connector },
        { "computer-folder-settings", run_folder_settings },
        { "desktop-home-restore", run_restore },
        { "home-import", run_home_import },
        { "home-export", run_home_export },
        { "tailscale", run_tailscale },
    };
    auto mode = modes.find(context.mode);
    if (mode == modes.end()) {
        record_violation(context, "unknown mode");
        std::fprintf(stderr,
            "usage: lumaqcode-runtime server|model-capabilities|computer-connector|computer-folder-settings|"
            "desktop-home-restore|home-import|home-export\n");
        return 2;
    }
    bool takes_no_arguments = context.mode == "model-capabilities" || context.mode == "computer-connector"
        || context.mode == "computer-folder-settings";
    // args[0] is the mode itself, so a size of 1 means no extra arguments.
    if (takes_no_arguments && context.args.size() != 1)
        record_violation(context, "arguments after the mode " + context.mode);
    return mode->second(context);
}
