#pragma once

#include <filesystem>

namespace stable_update {

// Replaces this process with `executable`, given this process's own arguments: every
// descriptor above standard error closed, SIGPIPE and the signal mask as a new program expects.
// Never returns: when exec fails it writes why to standard error and exits with status 1.
[[noreturn]] void exec_restart(std::filesystem::path const& executable);

}
