#pragma once

#include <string>
#include <vector>

namespace runtime {

// Runs a helper program (found on PATH) with its output discarded, or its standard output written
// to `output` (made 0600), and waits for it; true when it ends with status 0.
bool run_program(std::vector<std::string> const& argv, std::string const& output = {});

}
