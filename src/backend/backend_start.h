#pragma once

#include "backend/backend_state.h"
#include "backend/loopback_client.h"
#include "backend/runtime_command.h"
#include "support/process.h"
#include "support/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace backend {

// The start ticket: this prefix and 64 lowercase hexadecimal characters.
inline constexpr std::string_view start_ticket_prefix = "pvl_";
inline constexpr std::size_t start_ticket_length = 68;

struct StartLimits {
    std::chrono::milliseconds readiness { 90000 };
    std::chrono::milliseconds poll_interval { 300 };
    std::chrono::seconds ticket_lifetime = pairing_ticket_lifetime;
    LoopbackLimits health {};
    // Asked between health checks; true ends the start (its child killed) as cancelled. Any thread.
    std::function<bool()> abandoned = {};
};

struct StartLocation {
    ServerPlaces places;
    std::filesystem::path log_file; // backend.log, truncated at every start
};

// A server that answered its health check; not yet recorded in Backend.
struct StartedHome {
    std::string owner_key;
    support::Child child; // its standard input already closed
    std::uint16_t port = 0;
    HomeInfo info;
};

// Starts the packaged runtime and waits for it to answer GET /api/health/quick with 200: checks
// web/index.html, creates the home, chooses the port through backend.port beside the home,
// truncates the log (which receives the child's output and errors), hands the one-time ticket
// line to the child's standard input and closes it, then polls. The health answer counts only
// when every socket listening on the port belongs to the child or its descendants: the owner key
// is never sent to another program that took the port, and a start that only such a program
// answered fails at the limit with texts::backend_port_taken. A child that ends before it is
// ready while another program listens on its port lost the port between its choice and its
// listen: the sequence runs once more on a port chosen again. A failing start leaves no child
// behind. Blocks for up to the readiness limit, whatever the server does: call it from a worker.
Result<StartedHome> start_packaged_runtime(std::filesystem::path const& runtime,
    std::optional<std::filesystem::path> const& model_settings_file, StartLocation const& location,
    std::string_view owner_key, std::string_view version, StartLimits const& limits = {});

// The same sequence with the development command of backend.json.
Result<StartedHome> start_dev_runtime(BackendJson const& description, StartLocation const& location,
    std::string_view owner_key, StartLimits const& limits = {});

// The same sequence with the acceptance check's cleared environment (HOME = `home_variable`).
Result<StartedHome> start_runtime_for_check(std::filesystem::path const& runtime, StartLocation const& location,
    std::string_view api_token, std::string_view version, std::filesystem::path const& home_variable,
    StartLimits const& limits = {});

// How a runtime ended, as the exit texts name it: "退出码 N" or "信号 N".
std::string exit_status_text(support::ExitStatus const& status);

// Writes the ticket line and one line feed, then closes the pipe in every case.
Result<void> deliver_start_ticket(UniqueFd input, std::string_view ticket_line);

}
