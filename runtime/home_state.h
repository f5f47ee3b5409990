#pragma once

#include "runtime/run_context.h"

#include <string>

namespace runtime {

// The home is the server's working directory. Its durable identity lives in
// `.parvel/home-instance-id`, made on first use.
std::string home_instance_id();

// The first-run setup marker (`.parvel/desktop-setup.json`, or the older
// `.parvel-desktop-setup.json`), or an empty object.
Json read_setup_marker();

}
