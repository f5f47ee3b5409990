#pragma once

#include "connector/connector_timings.h"
#include "support/line_reader.h"
#include "support/process.h"
#include "support/result.h"
#include "support/unique_fd.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace connector {

inline constexpr std::size_t config_line_limit = 8192;
inline constexpr std::size_t connector_line_limit = 8192;
inline constexpr std::size_t folder_settings_line_limit = 131072;
inline constexpr std::size_t output_channel_capacity = 4;
inline constexpr std::string_view connector_path_variable = "/usr/bin:/bin:/usr/sbin:/sbin";

// Where the home runtime is: the packaged program, or the development interpreter and source.
struct ConnectorRuntime {
    enum class Kind { Packaged, Development };
    Kind kind = Kind::Packaged;
    std::filesystem::path program; // the packaged runtime, or the interpreter
    std::filesystem::path source; // development only: PYTHONPATH

    bool is_packaged() const { return kind == Kind::Packaged; }
};

// The packaged runtime in <resources>/runtime, else the development description backend.json
// in the configuration folder. Each argument is the outcome of resolving that folder.
Result<ConnectorRuntime> locate_connector_runtime(
    Result<std::filesystem::path> const& resources_dir, Result<std::filesystem::path> const& config_dir);

// The command without its mode argument: a cleared environment holding only PATH,
// PYTHONNOUSERSITE and, in development, PYTHONPATH; piped input and output, no standard error.
support::SpawnOptions connector_command(ConnectorRuntime const&, std::filesystem::path const& working_dir);

// A started connector child and the writing end of its standard input. Discarding it stops the
// child first (end of input, then a kill after the grace period), so it may block that long.
// Not thread-safe: its owner (a one-shot call, or a connection entry under the state lock) uses it.
class ConnectorProcess {
public:
    ConnectorProcess(support::Child child, UniqueFd input, ConnectorTimings timings);
    ~ConnectorProcess();
    ConnectorProcess(ConnectorProcess const&) = delete;
    ConnectorProcess& operator=(ConnectorProcess const&) = delete;

    pid_t pid() const { return m_child.pid(); }
    bool is_input_closed() const { return !m_input.is_valid(); }
    ConnectorTimings const& timings() const { return m_timings; }

    // Writes all bytes to the child's standard input (closed input: ErrorCode::Refused).
    Result<void> write_all(std::string_view bytes);
    // Nothing while the child runs; an error of the question counts as still running.
    bool has_exited();
    // How the child ended, once collected.
    std::optional<support::ExitStatus> exit_status();

    // Closes the input, waits up to the grace period for the child to end, else kills and reaps
    // it. A child already stopped answers at once.
    Result<void> stop();

private:
    support::Child m_child;
    UniqueFd m_input;
    ConnectorTimings m_timings;
};

// One item of a child's output: a JSON value, or none for the end marker (always the last).
using LineItem = std::optional<nlohmann::json>;

struct LineChannelState;

// The receiving end of a child's output: at most four items wait; dropping it makes the reader
// stop at its next send.
class ConnectorLines {
public:
    explicit ConnectorLines(std::shared_ptr<LineChannelState> state);
    ~ConnectorLines();
    ConnectorLines(ConnectorLines&&) noexcept = default;
    ConnectorLines& operator=(ConnectorLines&&) noexcept = default;

    // The next item within `limit`, or none when none came. A channel whose sender went away
    // without its end marker yields the end marker.
    std::optional<LineItem> receive_for(std::chrono::milliseconds limit);

private:
    std::shared_ptr<LineChannelState> m_state;
};

// The next line of `lines` parsed as one JSON value of any type. An over-long line, a line cut
// by the end of the stream, a read error or invalid JSON give none. Blocks until a line comes.
std::optional<nlohmann::json> read_json_line(support::LineReader& lines);

// Starts the child, writes the configuration as one compact line and starts its output reader.
// Every failure after the start stops the child.
Result<std::pair<std::unique_ptr<ConnectorProcess>, ConnectorLines>> spawn_connector(support::SpawnOptions command,
    nlohmann::json const& configuration, std::size_t line_limit, ConnectorTimings const& timings = {});

// One request, one reply line: the first JSON value the child writes within the reply wait; the
// child is stopped in every case. Blocks up to the reply wait plus the stop.
Result<nlohmann::json> run_connector_once(support::SpawnOptions command, nlohmann::json const& configuration,
    std::size_t line_limit, ConnectorTimings const& timings = {});

// Stops a child as ConnectorProcess::stop does.
Result<void> stop_connector(ConnectorProcess&);

}
