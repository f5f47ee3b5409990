/*
 * Finds the connector runtime, builds the command that starts it, runs it as a child process and
 * carries its standard output back as JSON values. spawn_connector writes the configuration line
 * to the child's input. It then hands the output pipe to a detached reader thread, which parses
 * one JSON value per line into a bounded LineChannelState, and the caller takes the values out
 * through ConnectorLines. The shared channel state outlives whichever side ends first: the reader
 * sets sender_gone when it stops, and dropping ConnectorLines sets receiver_gone so that a blocked
 * reader gives up. ConnectorProcess owns the child and the writing end of its input, and
 * run_connector_once strings these together for one request and one reply.
 */
#include "connector/connector_process.h"

#include "backend/record_file.h"
#include "backend/runtime_command.h"
#include "connector/errors.h"
#include "connector/texts.h"
#include "platform/detached_thread.h"
#include "support/fd_io.h"
#include "support/json.h"

#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <thread>

namespace connector {

// The channel between one output reader and its receiver.
struct LineChannelState {
    // The mutex guards the four fields below, and changed is notified on every change, waking both
    // a sender waiting for room and a receiver waiting for an item.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<LineItem> items;
    bool receiver_gone = false;
    bool sender_gone = false;

    // Waits while the channel is full; false once the receiver is gone.
    bool send(LineItem item)
    {
        std::unique_lock lock(mutex);
        // With output_channel_capacity at 4, a fifth unreceived send blocks until the receiver
        // pops an item or is dropped.
        changed.wait(lock, [&] { return receiver_gone || items.size() < output_channel_capacity; });
        if (receiver_gone)
            return false;
        items.push_back(std::move(item));
        changed.notify_all();
        return true;
    }

    // The reader calls this after its last send, so a receiver waiting on an empty queue sees the
    // end at once instead of waiting out its limit.
    void close_sender()
    {
        std::lock_guard lock(mutex);
        sender_gone = true;
        changed.notify_all();
    }
};

ConnectorLines::ConnectorLines(std::shared_ptr<LineChannelState> state)
    : m_state(std::move(state))
{
}

ConnectorLines::~ConnectorLines()
{
    // A moved-from ConnectorLines holds no state and has no reader to tell.
    if (!m_state)
        return;
    std::lock_guard lock(m_state->mutex);
    m_state->receiver_gone = true;
    // Clearing the queue and setting receiver_gone makes a sender blocked in send return false, so
    // the reader thread stops and closes the pipe.
    m_state->items.clear();
    m_state->changed.notify_all();
}

std::optional<LineItem> ConnectorLines::receive_for(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_state->mutex);
    bool ready
        = m_state->changed.wait_for(lock, limit, [&] { return !m_state->items.empty() || m_state->sender_gone; });
    // The limit passed with an empty queue while the sender was still running.
    if (!ready)
        return std::nullopt;
    // Queued items are handed out before the end is reported, so only an empty queue with the
    // sender gone yields the end marker, an empty LineItem.
    if (m_state->items.empty())
        return LineItem {};
    auto item = std::move(m_state->items.front());
    m_state->items.pop_front();
    // The pop frees a slot, which lets a sender blocked on a full queue go on.
    m_state->changed.notify_all();
    return item;
}

std::optional<nlohmann::json> read_json_line(support::LineReader& lines)
{
    auto line = lines.next();
    // A line that ended without a newline, because the stream ended or the reader's length limit
    // cut it, is never parsed, so a partial value is never returned.
    if (!line || line->end != support::Line::End::Feed)
        return std::nullopt;
    auto value = support::parse_json_strict(line->text);
    if (value.is_error())
        return std::nullopt;
    return value.release_value();
}

Result<ConnectorRuntime> locate_connector_runtime(
    Result<std::filesystem::path> const& resources_dir, Result<std::filesystem::path> const& config_dir)
{
    if (resources_dir.is_error())
        return fail(texts::runtime_not_found, resources_dir.error().detail);
    auto packaged = resources_dir.value() / "runtime" / "lumaqcode-runtime";
    // The error_code overload keeps is_regular_file from throwing, and a failed check counts as no
    // packaged runtime, so the development path is tried next.
    std::error_code error;
    if (std::filesystem::is_regular_file(packaged, error))
        return ConnectorRuntime { ConnectorRuntime::Kind::Packaged, packaged, {} };
    // config_dir is needed only here, so its error is reported only when no packaged runtime
    // exists.
    if (config_dir.is_error())
        return fail(texts::runtime_config_not_found, config_dir.error().detail);
    auto description_path = config_dir.value() / "backend.json";
    // Read as the connect flow reads it: a FIFO in its place is no description, never a wait.
    auto text = backend::read_record_file(description_path);
    if (!text)
        return fail(texts::runtime_missing, "cannot read " + description_path.string());
    auto description = backend::parse_backend_json(*text);
    if (description.is_error())
        return fail(texts::dev_runtime_invalid, description.error().detail);
    return ConnectorRuntime { ConnectorRuntime::Kind::Development, description.value().python,
        description.value().source };
}

support::SpawnOptions connector_command(ConnectorRuntime const& runtime, std::filesystem::path const& working_dir)
{
    support::SpawnOptions command;
    // The packaged runtime runs directly, while in development the interpreter runs the entry
    // module, giving argv {interpreter, "-m", "src.runtime_entry"}; callers append the mode
    // argument after this.
    command.argv = { runtime.program.string() };
    if (!runtime.is_packaged()) {
        command.argv.push_back("-m");
        command.argv.push_back("src.runtime_entry");
    }
    // Because the environment starts out cleared, only the variables set below reach the child,
    // and PATH is the fixed list in connector_path_variable.
    command.environment = support::Environment::cleared();
    command.environment.set("PATH", std::string(connector_path_variable));
    command.environment.set("PYTHONNOUSERSITE", "1");
    if (!runtime.is_packaged())
        command.environment.set("PYTHONPATH", runtime.source.string());
    command.working_directory = working_dir;
    command.stdin_spec = support::StdioMode::Pipe;
    command.stdout_spec = support::StdioMode::Pipe;
    // Standard error is discarded, so standard output is the only channel that carries data back.
    command.stderr_spec = support::StdioMode::Null;
    return command;
}

ConnectorProcess::ConnectorProcess(support::Child child, UniqueFd input, ConnectorTimings timings)
    : m_child(std::move(child))
    , m_input(std::move(input))
    , m_timings(timings)
{
}

// The destructor cannot return stop's result, so run_connector_once calls stop itself in order to
// report a failure.
ConnectorProcess::~ConnectorProcess()
{
    (void)stop();
}

Result<void> ConnectorProcess::write_all(std::string_view bytes)
{
    // Once stop has reset the input, every later write is refused instead of being attempted on a
    // closed descriptor.
    if (!m_input.is_valid())
        return Error::make(
            ErrorCode::Refused, std::string(texts::connector_input_closed), "standard input already closed");
    if (auto written = support::write_all(m_input.get(), bytes); written.is_error())
        return Error::make(ErrorCode::Io, {}, "to connector: " + written.error().detail);
    return {};
}

bool ConnectorProcess::has_exited()
{
    auto status = m_child.try_wait();
    // A try_wait error counts as still running, so stop keeps polling and ends with a kill.
    return !status.is_error() && status.value().has_value();
}

std::optional<support::ExitStatus> ConnectorProcess::exit_status()
{
    auto status = m_child.try_wait();
    if (status.is_error())
        return std::nullopt;
    return status.value();
}

Result<void> ConnectorProcess::stop()
{
    // Closing the input gives the child end of input before any signal is sent.
    m_input.reset();
    // With the default 750 ms grace and 15 ms poll, the child is checked about 50 times before the
    // kill.
    auto deadline = std::chrono::steady_clock::now() + m_timings.stop_grace;
    for (;;) {
        if (has_exited())
            return {};
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(m_timings.stop_poll);
    }
    // The kill is sent only after the grace runs out, and the wait then reaps the killed child.
    if (m_child.kill(SIGKILL).is_error())
        return fail(texts::connector_not_killed, "kill");
    if (m_child.wait().is_error())
        return fail(texts::connector_stop_unconfirmed, "wait");
    return {};
}

Result<void> stop_connector(ConnectorProcess& process)
{
    return process.stop();
}

Result<std::pair<std::unique_ptr<ConnectorProcess>, ConnectorLines>> spawn_connector(support::SpawnOptions command,
    nlohmann::json const& configuration, std::size_t line_limit, ConnectorTimings const& timings)
{
    auto text = support::to_compact_json(configuration);
    if (text.is_error())
        return fail(texts::connector_config_invalid, text.error().detail);
    // The limit counts the compact text without the newline added below, so 8192 bytes of JSON
    // pass and 8193 fail.
    if (text.value().size() > config_line_limit)
        return fail(texts::connector_config_too_long, std::to_string(text.value().size()) + " bytes");
    auto spawned = support::Child::spawn(std::move(command));
    if (spawned.is_error())
        return fail(texts::connector_not_started, spawned.error().detail);
    auto child = spawned.release_value();
    auto input = child.take_stdin();
    auto output = child.take_stdout();
    bool const pipes_ok = input.is_valid() && output.is_valid();
    // The ConnectorProcess is built before the pipes are checked, so every return from here on
    // destroys it and thereby stops the child.
    auto process = std::make_unique<ConnectorProcess>(std::move(child), std::move(input), timings);
    if (!pipes_ok)
        return fail(texts::connector_pipes_missing);
    // The configuration goes out as exactly one line: the compact JSON and then one newline.
    if (process->write_all(text.value()).is_error() || process->write_all("\n").is_error())
        return fail(texts::connector_config_not_taken);

    auto channel = std::make_shared<LineChannelState>();
    // The lambda shares ownership of the channel with the ConnectorLines returned below and owns
    // the output descriptor itself, so the reader and the receiver may finish in either order.
    auto reader = [channel, fd = std::make_shared<UniqueFd>(std::move(output)), line_limit] {
        support::LineReader lines(fd->get(), line_limit);
        for (;;) {
            auto value = read_json_line(lines);
            // Any cut, over-long or non-JSON line ends the stream: the end marker is sent as the
            // last item and the loop stops.
            bool const end = !value.has_value();
            if (!channel->send(std::move(value)) || end)
                break;
        }
        // The reader closes the pipe itself, whether it stopped at the end of output or because
        // the receiver left.
        fd->reset();
        channel->close_sender();
    };
    platform::spawn_detached("connector-out", std::move(reader));
    return std::pair { std::move(process), ConnectorLines(channel) };
}

Result<nlohmann::json> run_connector_once(support::SpawnOptions command, nlohmann::json const& configuration,
    std::size_t line_limit, ConnectorTimings const& timings)
{
    auto [process, lines] = TRY(spawn_connector(std::move(command), configuration, line_limit, timings));
    auto item = lines.receive_for(timings.reply_wait);
    if (!item)
        return fail(texts::connector_no_reply); // the process is discarded, which stops it
    // An end marker as the first item means the child closed its output, or wrote a line that was
    // not valid JSON, before it replied.
    if (!item->has_value())
        return fail(texts::connector_reply_invalid);
    // The explicit stop reports a failed kill or wait that the destructor would drop.
    TRY(stop_connector(*process));
    return std::move(**item);
}

}
