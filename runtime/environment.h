#pragma once

#include "runtime/run_context.h"

#include <map>
#include <optional>
#include <string>

namespace runtime {

using Environment = std::map<std::string, std::string>;

Environment current_environment();
std::optional<std::string> env_value(char const* name);

// Records the `start` event (argv, working directory, full environment) and then every way in
// which the environment differs from what the application gives this mode.
void record_start(RunContext const&);

// The environment rules, apart so that they can be read in one place.
std::vector<std::string> environment_problems(RunContext const&, Environment const&);

}
