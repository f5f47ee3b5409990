#pragma once

#include "runtime/run_context.h"

namespace runtime {

// Each mode is one function that owns the process until it ends; the result is the exit status.
int run_server(RunContext const&);
int run_model_capabilities(RunContext const&);
int run_connector(RunContext const&);
int run_folder_settings(RunContext const&);
int run_restore(RunContext const&);
int run_home_import(RunContext const&);
int run_home_export(RunContext const&);
int run_tailscale(RunContext const&);

}
