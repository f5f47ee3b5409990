#pragma once

#include "support/process.h"
#include "support/result.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace local_home {

// Where the home runtime is, for its one-shot programs: the packaged executable
// `<resources>/runtime/lumaqcode-runtime`, else the development interpreter and source of
// backend.json in the configuration folder.
// How long a one-shot program of the runtime may run before it is killed. Generous: a restore or
// a move of a large home may take minutes.
struct RuntimeProgramLimits {
    std::chrono::milliseconds restore { std::chrono::minutes(30) };
    std::chrono::milliseconds move { std::chrono::minutes(30) };
};

struct RuntimeLocation {
    std::filesystem::path program; // the runtime, or the development interpreter
    std::optional<std::filesystem::path> source; // development only: the runtime's sources
};

// Looks for the packaged runtime first, then backend.json; fails with the page's text for the
// step that failed. Blocks on the disk.
Result<RuntimeLocation> locate_home_runtime(std::function<Result<std::filesystem::path>()> const& resources_dir,
    std::function<Result<std::filesystem::path>()> const& config_dir);

// A one-shot run of the runtime in `mode` with `arguments`: nothing of the application's
// environment is passed on (PATH is fixed, PYTHONNOUSERSITE is 1, PYTHONPATH names the sources in
// development), the working folder is `working_directory`, and standard input and error are
// null. Standard output is a pipe.
support::SpawnOptions runtime_program_command(RuntimeLocation const&, std::filesystem::path const& working_directory,
    std::vector<std::string> const& mode_and_arguments);

}
