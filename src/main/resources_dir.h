#pragma once

#include "support/result.h"

#include <filesystem>

namespace app {

// The installed layout keeps resources beside the program's folder: <root>/bin/<program> and
// <root>/resources. Found from the running executable (/proc/self/exe).
Result<std::filesystem::path> resources_dir();

}
