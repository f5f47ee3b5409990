#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace backend {

// The NAME=value entries of an environment file in file order; lines that cannot be read are
// skipped.
std::vector<std::pair<std::string, std::string>> read_env_entries(std::string_view text);

}
