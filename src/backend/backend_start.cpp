#include "backend/backend_start.h"

#include "backend/port_owner.h"
#include "backend/texts.h"
#include "support/fd_io.h"
#include "support/identifiers.h"
#include "support/private_storage.h"
#include "support/regular_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace backend {

namespace {

using Clock = std::chrono::steady_clock;
using CommandForPort = std::function<support::SpawnOptions(std::uint16_t port)>;

Error start_failure(std::string text, std::string detail = {})
{
    return Error::make(ErrorCode::Failed, std::move(text), std::move(detail));
}

void kill_and_reap(support::Child& child)
{
    (void)child.kill(SIGKILL);
    (void)child.wait();
}

// Writes to a pipe whose reader may be gone without letting SIGPIPE end the process, whether
// or not the application ignores that signal.
Result<void> write_all_to_pipe(int fd, std::string_view bytes)
{
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    auto written = support::write_all(fd, bytes);
    if (written.is_error()) {
        // A reader that went away raised SIGPIPE: take it before the mask opens again.
        timespec no_wait {};
        (void)sigtimedwait(&pipe_signal, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
}

bool is_file(std::filesystem::path const& path)
{
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

// One start on a port chosen for it. `port_lost` tells that the child ended before it was ready
// while another program now listens on its port: that program took the port between its choice
// and the child's listen.
Result<StartedHome> start_on_chosen_port(StartLocation const& location, std::string_view owner_key,
    CommandForPort const& command_for_port, StartLimits const& limits, bool& port_lost)
{
    auto const& places = location.places;
    if (!is_file(places.ui_dir / "index.html"))
        return start_failure(std::string(texts::ui_missing));

    if (auto made = support::create_private_dirs(places.home_dir); made.is_error())
        return Error::make(ErrorCode::Io, std::string(texts::file_error), made.error().detail);

    auto const port = TRY(choose_home_port(places.home_dir.parent_path() / "backend.port"));

    if (auto log = support::open_private_for_writing(location.log_file, support::WriteStart::Truncate); log.is_error())
        return Error::make(ErrorCode::Io, std::string(texts::file_error), log.error().detail);

    auto const ticket = std::string(start_ticket_prefix) + TRY(support::random_hex_key());
    nlohmann::ordered_json ticket_object;
    ticket_object["parent_pid"] = static_cast<std::int64_t>(::getpid());
    ticket_object["ticket"] = ticket;
    std::string ticket_line;
    try {
        ticket_line = ticket_object.dump();
    } catch (nlohmann::json::exception const& problem) {
        return start_failure(std::string(texts::ticket_invalid), problem.what());
    }

    auto command = command_for_port(port);
    command.argv.push_back("--native-computer-control");
    command.stdin_spec = support::StdioMode::Pipe;
    command.stdout_spec = support::StdioSpec::file(location.log_file, support::FileOpen::Truncate);
    command.stderr_spec = support::StdioSpec::file(location.log_file, support::FileOpen::Truncate);
    auto spawned = support::Child::spawn(std::move(command));
    if (spawned.is_error()) {
        auto const& problem = spawned.error();
        return start_failure(texts::spawn_failed(problem.user_text), problem.detail);
    }
    auto child = spawned.release_value();

    auto info
        = new_home_info(static_cast<std::uint32_t>(child.pid()), port, ticket, Clock::now(), limits.ticket_lifetime);

    auto input = child.take_stdin();
    if (!input) {
        kill_and_reap(child);
        return start_failure(std::string(texts::private_channel_unavailable));
    }
    if (auto delivered = deliver_start_ticket(std::move(input), ticket_line); delivered.is_error()) {
        kill_and_reap(child);
        return delivered.release_error();
    }

    // The limit holds whatever the server does: every request gets only the time that is left.
    auto const ready_by = Clock::now() + limits.readiness;
    auto remaining = [&] { return std::chrono::ceil<std::chrono::milliseconds>(ready_by - Clock::now()); };
    // Whether a listener that is not our child's answered the health check during the wait.
    bool answered_by_other = false;
    for (;;) {
        auto exited = child.try_wait();
        if (!exited.is_error() && exited.value()) {
            port_lost = probe_loopback_port(port).is_error();
            return start_failure(texts::backend_exited(exit_status_text(*exited.value())));
        }
        if (limits.abandoned && limits.abandoned()) {
            kill_and_reap(child);
            return Error::make(ErrorCode::Cancelled, std::string(texts::start_abandoned));
        }
        if (remaining() <= std::chrono::milliseconds(0)) {
            kill_and_reap(child);
            if (answered_by_other)
                return start_failure(texts::backend_port_taken(port), "another process listens on the port");
            return start_failure(std::string(texts::backend_not_ready));
        }
        auto health = limits.health;
        health.overall = std::min(health.overall, remaining());
        auto reply = local_http_request(port, "GET", "/api/health/quick", std::nullopt, health);
        if (!reply.is_error() && reply.value().status == 200) {
            // The owner key goes only to a listener of the process tree we started.
            if (is_port_held_by_process_tree(port, child.pid()))
                break;
            answered_by_other = true;
        }
        std::this_thread::sleep_for(std::clamp(remaining(), std::chrono::milliseconds(0), limits.poll_interval));
    }
    return StartedHome { std::string(owner_key), std::move(child), port, std::move(info) };
}

// The port is free when it is chosen, and the child listens on it a moment later: a program that
// takes it in between makes the child end at once. Once more, then, on a port chosen again
// (the taken one is no longer free); a second loss is the start's failure.
Result<StartedHome> run_start_sequence(StartLocation const& location, std::string_view owner_key,
    CommandForPort const& command_for_port, StartLimits const& limits)
{
    bool port_lost = false;
    auto started = start_on_chosen_port(location, owner_key, command_for_port, limits, port_lost);
    if (!started.is_error() || !port_lost)
        return started;
    std::fputs("the home's port was taken by another program while the home started: starting it again on "
               "another port\n",
        stderr);
    return start_on_chosen_port(location, owner_key, command_for_port, limits, port_lost);
}

}

std::string exit_status_text(support::ExitStatus const& status)
{
    if (status.code)
        return texts::exit_code(*status.code);
    return texts::exit_signal(status.signal.value_or(0));
}

Result<void> deliver_start_ticket(UniqueFd input, std::string_view ticket_line)
{
    std::string line(ticket_line);
    line.push_back('\n');
    auto written = write_all_to_pipe(input.get(), line);
    input.reset();
    if (written.is_error())
        return start_failure(std::string(texts::ticket_not_delivered), written.error().detail);
    return {};
}

Result<StartedHome> start_packaged_runtime(std::filesystem::path const& runtime,
    std::optional<std::filesystem::path> const& model_settings_file, StartLocation const& location,
    std::string_view owner_key, std::string_view version, StartLimits const& limits)
{
    return run_start_sequence(
        location, owner_key,
        [&](std::uint16_t port) {
            return packaged_runtime_command(runtime, model_settings_file, location.places, port, owner_key, version);
        },
        limits);
}

Result<StartedHome> start_dev_runtime(BackendJson const& description, StartLocation const& location,
    std::string_view owner_key, StartLimits const& limits)
{
    return run_start_sequence(
        location, owner_key,
        [&](std::uint16_t port) { return dev_runtime_command(description, location.places, port, owner_key); }, limits);
}

Result<StartedHome> start_runtime_for_check(std::filesystem::path const& runtime, StartLocation const& location,
    std::string_view api_token, std::string_view version, std::filesystem::path const& home_variable,
    StartLimits const& limits)
{
    return run_start_sequence(
        location, api_token,
        [&](std::uint16_t port) {
            return packaged_runtime_env(runtime, location.places, version, home_variable, port, api_token);
        },
        limits);
}

}
