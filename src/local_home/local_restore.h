#pragma once

#include "local_home/services.h"
#include "support/result.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace local_home {

// The blocking body of local_server_restore: accepts only a file named like a backup that lies
// (after resolving links) in the backups folder or in `copyTo`, asks the user in a dialog of
// `window` (the window that asked), then stops the home and has the runtime's restore program
// put the backup in place; a dialog the exit ended touches nothing. Afterwards the home is
// started again when the restore succeeded or it ran before. The connection gate is held from the
// stop until the program has ended (a restore that finds it taken answers texts::busy); it is
// not held across the dialog. Blocks on the dialog and the program: call it from the pool.
Result<void> restore_from_backup(Services&, std::string const& file, std::string const& window);

// Runs `desktop-home-restore --data-dir <data_dir> --archive <archive>` in the data folder and
// accepts only the result line {"ok":true} with exit status 0. A program still running at the
// restore limit of `program_limits` is killed and reaped, and the restore fails.
Result<void> run_home_restore(Services&, std::filesystem::path const& config_dir, std::filesystem::path const& data_dir,
    std::filesystem::path const& archive);

// One line of JSON from `fd` (support::LineReader): at most `limit` bytes including its line
// feed. None when the stream ends before a line feed, a read fails, the line is too long
// or not JSON, or `deadline` passes first.
std::optional<nlohmann::json> read_json_line(int fd, std::size_t limit,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}
