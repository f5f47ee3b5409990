#pragma once

#include "support/result.h"

#include <filesystem>
#include <string>
#include <vector>

namespace local_home {

// Writes a gzip-compressed tar (GNU format) of `members` to `fd`, as `tar -czf - -C base
// members...` would: each member named relative to `base`, folders with everything under them,
// symbolic links stored as links and never followed, hard links stored once. Sockets are left
// out, as tar leaves them out. `fd` stays open and is not synced. Any member or file that
// cannot be read fails the whole archive; what was written by then is garbage. Blocks on the
// disk: call it from a worker.
Result<void> write_tar_gz(int fd, std::filesystem::path const& base, std::vector<std::string> const& members);

}
