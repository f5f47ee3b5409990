#pragma once

#include "shell/shell_services.h"
#include "support/result.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// Follows a program's standard output as it arrives and keeps the last line that parses as
// JSON: lines end at a line feed (a carriage return before it is dropped), malformed UTF-8 reads
// as U+FFFD, and a line longer than `line_limit` counts as one that does not parse, so the
// memory held stays bounded whatever the program prints.
class LastJsonLine {
public:
    explicit LastJsonLine(std::size_t line_limit = default_line_limit)
        : m_line_limit(line_limit)
    {
    }

    static constexpr std::size_t default_line_limit = 1 << 20;

    void feed(std::string_view bytes);
    // Takes the last piece (without a line feed) as a line too; call once at end of output.
    std::optional<nlohmann::json> finish();

private:
    void take_line(std::string_view line);

    std::size_t m_line_limit;
    std::string m_partial;
    bool m_overlong = false;
    std::optional<nlohmann::json> m_last;
};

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
Result<nlohmann::json> run_home_move_cli(ShellServices&, std::vector<std::string> const& arguments);

}
