#pragma once

#include "support/result.h"

#include <filesystem>
#include <string_view>

// Whether an update's programs are built for the machine that installs them.
namespace stable_update {

// Judges the first bytes of an executable file: true unless they start an ELF header whose
// class, byte order or machine differs from this build's (a truncated ELF header counts as
// foreign). Scripts and other formats pass: the kernel or their interpreter decides. Pure.
bool runs_on_this_machine(std::string_view head);

// Every executable regular file under `tree` (links not followed) must pass
// runs_on_this_machine. Blocks: call it from the pool.
Result<void> check_programs_run_here(std::filesystem::path const& tree);

}
