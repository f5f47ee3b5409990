#include "reach/tailscale_serve.h"

#include "reach/tailnet_status.h"
#include "support/json.h"
#include "support/line_reader.h"
#include "support/process.h"

#include <poll.h>

#include <csignal>

namespace reach {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Only the words of the output are searched, so about this much of it is kept.
constexpr std::size_t collected_limit = 4096;
// A line is searched up to this long; the rest of a longer one is dropped.
constexpr std::size_t line_limit = 8192;
// Lines taken from a stream at each look, so an endless stream neither starves the checks of
// the loop nor piles up.
constexpr int lines_per_look = 64;
// Looks at what an ended run left in its pipes: more than a pipe holds.
constexpr int max_rounds_after_exit = 64;

std::optional<Json> read_serve_status(TailscaleOptions const& options)
{
    auto run = run_tailscale(options, { "serve", "status", "--json" }, options.limits.status);
    if (!run)
        return std::nullopt;
    auto parsed = support::parse_json_bounded(run->out);
    if (parsed.is_error())
        return std::nullopt;
    return parsed.release_value();
}

ServeError failed()
{
    return ServeError { .kind = ServeError::Kind::Failed };
}

}

Json ServeError::problem() const
{
    switch (kind) {
    case Kind::Unavailable:
        return Json { { "app", tailscale_app_installed }, { "reason", "notConnected" } };
    case Kind::Failed:
        return Json { { "reason", "serve" } };
    case Kind::Stopped:
        return Json { { "reason", "stopped" } };
    case Kind::Incomplete:
        return Json { { "reason", "https" }, { "url", login_url ? Json(*login_url) : Json(nullptr) } };
    }
    return Json { { "reason", "serve" } };
}

ServeOutcome publish_with_tailscale_serve(std::uint16_t local_port,
    std::function<void(std::string const&)> const& report_login, std::function<bool()> const& stop_requested,
    TailscaleOptions const& options, std::optional<OwnHandler> const& own)
{
    auto tool = options.locate ? options.locate() : std::nullopt;
    auto status = tool ? read_tailscale_status(options) : std::nullopt;
    auto self_name = status ? tailnet_self_name(*status) : std::nullopt;
    if (!self_name)
        return ServeError { .kind = ServeError::Kind::Unavailable };

    auto const target = "http://127.0.0.1:" + std::to_string(local_port);
    auto https_port = choose_https_port(read_serve_status(options), *self_name, target, own);
    if (!https_port)
        return failed();

    support::SpawnOptions spawn {
        .argv = { tool->string(), "serve", "--bg", "--https=" + std::to_string(*https_port), target },
        .stdin_spec = support::StdioMode::Null,
        .stdout_spec = support::StdioMode::Pipe,
        .stderr_spec = support::StdioMode::Pipe,
        // Ended with everything it started, when it is killed or ends.
        .group = support::ProcessGroup::Own,
    };
    spawn.environment.set("TAILSCALE_BE_CLI", "1");
    auto spawned = support::Child::spawn(std::move(spawn));
    if (spawned.is_error())
        return failed();
    auto child = spawned.release_value();
    auto const started = Clock::now();
    UniqueFd const outputs[] = { child.take_stdout(), child.take_stderr() };
    support::LineReader streams[] = { { outputs[0].get(), line_limit }, { outputs[1].get(), line_limit } };

    std::optional<std::string> login_url;
    std::string collected;
    auto take_lines = [&] {
        bool read = false;
        for (auto& stream : streams) {
            for (int taken = 0; taken < lines_per_look; ++taken) {
                auto line = stream.next_ready();
                if (!line)
                    break;
                read = true;
                if (!login_url) {
                    login_url = find_login_url(line->text);
                    if (login_url && report_login)
                        report_login(*login_url);
                }
                if (collected.size() < collected_limit)
                    collected += line->text + "\n";
            }
        }
        return read;
    };

    std::optional<support::ExitStatus> exit_status;
    while (true) {
        take_lines();
        auto waited = child.try_wait();
        if (waited.is_error()) {
            (void)child.kill(SIGKILL);
            (void)child.wait();
            return failed();
        }
        if ((exit_status = waited.value()))
            break;
        auto const limit = login_url ? options.limits.serve_login : options.limits.serve;
        bool const stop = stop_requested && stop_requested();
        if (stop || Clock::now() - started > limit) {
            (void)child.kill(SIGKILL);
            (void)child.wait();
            if (stop_requested && stop_requested())
                return ServeError { .kind = ServeError::Kind::Stopped };
            return ServeError { .kind = ServeError::Kind::Incomplete, .login_url = login_url };
        }
        // Waits for output or the next look at the run, whichever comes first.
        pollfd fds[2];
        nfds_t count = 0;
        for (auto const& stream : streams) {
            if (!stream.has_ended())
                fds[count++] = pollfd { stream.fd(), POLLIN, 0 };
        }
        ::poll(fds, count, static_cast<int>(options.limits.serve_poll.count()));
    }
    // What it wrote before it ended is already in the pipes (at most a pipe's worth each);
    // output of anything it left running is not waited for.
    for (int round = 0; round < max_rounds_after_exit && take_lines(); ++round) { }

    if (exit_status->is_success())
        return tailnet_https_url(*self_name, *https_port);
    if (login_url)
        return ServeError { .kind = ServeError::Kind::Incomplete, .login_url = login_url };
    auto const text = ascii_lowered(collected);
    if (text.find("https") != std::string::npos
        && (text.find("not enabled") != std::string::npos || text.find("certificate") != std::string::npos))
        return ServeError { .kind = ServeError::Kind::Incomplete, .login_url = find_login_url(collected) };
    return failed();
}

}
