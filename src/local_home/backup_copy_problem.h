#pragma once

#include "support/result.h"

#include <filesystem>
#include <optional>
#include <string>

namespace local_home {

// The last backup whose copy into copyTo failed, as the status tells it: the folder it concerns
// and the text. Kept in a private file of the data folder, so that it outlives the application,
// until a copy goes through or copyTo changes.
struct BackupCopyProblem {
    std::string copy_to;
    std::string text;
};

// Records `problem` in place of any earlier one. Blocks on fsync: call it off the main thread.
Result<void> save_backup_copy_problem(std::filesystem::path const& data_dir, BackupCopyProblem const& problem);

// Forgets the recorded problem; none recorded is no failure. Blocks on the disk briefly.
Result<void> clear_backup_copy_problem(std::filesystem::path const& data_dir);

// The recorded problem's text while `copy_to` is the folder it concerns. A record that is absent,
// cannot be read or is not exactly what save_backup_copy_problem writes counts as none. Blocks
// on the disk briefly.
std::optional<std::string> backup_copy_problem(
    std::filesystem::path const& data_dir, std::optional<std::string> const& copy_to);

}
