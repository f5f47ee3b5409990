#pragma once

#include "local_home/services.h"
#include "support/result.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace local_home {

inline constexpr std::size_t move_line_limit = 1 << 20;

// Reads a program's standard output from `fd` to its end and answers the last line that parses
// as JSON, none when no line does: lines end at a line feed (a carriage return before it is
// dropped) or at the end of the output, malformed UTF-8 reads as U+FFFD, and a line longer than
// `line_limit` with its line feed counts as one that does not parse, so the memory held stays
// bounded whatever the program prints. TimedOut when `deadline` passes before the output ends.
// Blocks.
Result<std::optional<nlohmann::json>> read_last_json_line(
    int fd, std::chrono::steady_clock::time_point deadline, std::size_t line_limit = move_line_limit);

// The runtime's answer line read as the move workers read it: a value whose `ok` is exactly true
// is the answer; otherwise the failure text is its `error` when that is text, else "没有完成";
// no line at all is "后端没有给出结果".
Result<nlohmann::json> move_answer(std::optional<nlohmann::json> const& line);

// Runs the home runtime once with `arguments` (its subcommand first) in `<data>/home`, which it
// creates, and answers its last JSON line by move_answer; every failure is a text for the move
// dialogs. The runtime is the packaged one, else the development interpreter of backend.json; it
// gets the application's environment with PYTHONNOUSERSITE=1 and without PYTHONHOME (and, packaged,
// without PYTHONPATH and PARVEL_DESKTOP_MODEL_SETTINGS_FILE). Its exit status and standard error are
// not looked at. A runtime still running at the move limit of `program_limits` is killed and
// reaped, and the answer is "后端没有给出结果". Blocks: call it from a worker.
Result<nlohmann::json> run_home_move_cli(Services&, std::vector<std::string> const& arguments);

}
