#pragma once

#include "support/result.h"

#include <cstdint>
#include <filesystem>

namespace local_home {

// Writes `backups/parvel-<seconds>.tar.gz` in the data folder: the home and, when they are regular
// files, owner-key and model.env, private (0600). The archive is written under a temporary name
// that no listing takes for a backup, synced, and only then given its name, so a backup killed at
// any moment leaves no cut archive among the backups; the temporary files of such backups are
// removed first. An archive of that name is never replaced. Failures carry the backup's texts.
// Blocks for the whole archive: call it from a worker.
Result<std::filesystem::path> write_backup_archive(std::filesystem::path const& data_dir, std::int64_t seconds);

// Copies `archive` into `folder` under its own name the same way (temporary name first, a file of
// that name never replaced). A failure's text (texts::backup_not_copied) names the folder, the
// archive and the system's reason for the call that failed; a file of that name already in the
// folder fails the copy as EEXIST. Blocks.
Result<void> copy_backup_archive(std::filesystem::path const& archive, std::filesystem::path const& folder);

// Whether `name` is a temporary file of a backup or copy under way (or of one that was killed).
bool is_partial_backup_name(std::string_view name);

}
