#pragma once

#include "support/result.h"
#include "support/unique_fd.h"

#include <filesystem>

namespace gray_update {

// An exclusive `flock` on `machine.lock` in the canary folder. The lock belongs to this open
// file, so it keeps out a second taker in this process (another thread) as well as another
// process; closing the file lets it go.
class MachineLock {
public:
    explicit MachineLock(UniqueFd fd)
        : m_fd(std::move(fd))
    {
    }

private:
    UniqueFd m_fd;
};

// Takes the lock without waiting, creating the folder (0700) and the file (0600, never through a
// link) when missing. Held elsewhere, or any failure: the credential text. Blocks on the disk.
Result<MachineLock> lock_machine_dir(std::filesystem::path const& seed_marker);

}
