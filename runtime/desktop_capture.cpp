/*
 * Runs one display share by spawning a capture helper with pipes on its standard input and output,
 * then pulling frames from it on a dedicated thread. start() sets up the pipes, spawns the helper
 * and launches serve() with the shared State. serve() reads one status byte, reports the share
 * state, then loops: it writes a "capture" request, reads a 4-byte length and the frame, and
 * records it. stop() closes the helper's input under the mutex, which ends the loop, then reaps
 * the helper, joins the thread and closes the output pipe, in that order.
 */
#include "runtime/desktop_capture.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace runtime {

struct DesktopCapture::State {
    RunContext const* context = nullptr;
    pid_t pid = -1;
    std::mutex input_mutex;
    int input = -1; // the helper's standard input; closed by stop() under the mutex
    int output = -1; // its standard output
    // Set by stop() and polled by serve() between frames and during its pauses, so a stop request
    // is seen within one 50 ms sleep.
    std::atomic<bool> stopping = false;
    std::thread thread;
    std::function<void(std::string const&)> report;
};

namespace {

// Loops over short reads and retries on EINTR; returns false on end of file or any other error, so
// a helper that exits mid-frame ends the caller's loop.
bool read_exactly(int fd, char* buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t got = read(fd, buffer + done, size - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// Same retry rule as read_exactly for writes; a failed write, such as to a helper that has exited,
// returns false.
bool write_all(int fd, std::string const& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

void serve(DesktopCapture::State& state)
{
    char status = 0;
    // The helper sends one status byte first; if none arrives, the share is reported idle with
    // zero frames and the thread ends.
    if (!read_exactly(state.output, &status, 1)) {
        record(*state.context, { { "event", "capture_ended" }, { "frames", 0 } });
        state.report("idle");
        return;
    }
    record(*state.context, { { "event", "capture_status" }, { "status", std::string(1, status) } });
    // A status of 'C' means the share includes control; any other byte is reported as plain
    // sharing.
    state.report(status == 'C' ? "sharing_with_control" : "sharing");
    int frames = 0;
    while (!state.stopping) {
        char prefix[4];
        {
            // The lock orders this write against stop() closing the descriptor, so the thread
            // never writes to a closed or reused descriptor number.
            std::lock_guard lock(state.input_mutex);
            if (state.input < 0 || !write_all(state.input, "capture\n"))
                break;
        }
        if (!read_exactly(state.output, prefix, 4))
            break;
        size_t length = 0;
        // The prefix is a big-endian length: bytes 00 00 01 00 give 256.
        for (char byte : prefix)
            length = (length << 8) | static_cast<unsigned char>(byte);
        // A length over this limit ends the loop before any buffer is allocated.
        if (length > 786432)
            break;
        std::string png(length, '\0');
        if (!read_exactly(state.output, png.data(), length))
            break;
        ++frames;
        // The png field is true only when the frame starts with the PNG signature.
        record(*state.context,
            { { "event", "capture_frame" }, { "bytes", length }, { "png", png.rfind("\x89PNG\r\n\x1a\n", 0) == 0 } });
        // Six 50 ms pauses give about 300 ms between requests, and each pause checks stopping
        // again.
        for (int i = 0; i < 6 && !state.stopping; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    record(*state.context, { { "event", "capture_ended" }, { "frames", frames } });
}

}

std::unique_ptr<DesktopCapture> DesktopCapture::start(
    RunContext const& context, std::string const& helper, bool control, std::function<void(std::string const&)> report)
{
    int to_helper[2];
    int from_helper[2];
    // With O_CLOEXEC, only the ends duplicated onto descriptors 0 and 1 survive in the helper,
    // because dup2 clears that flag on the new descriptor.
    if (pipe2(to_helper, O_CLOEXEC) != 0)
        return nullptr;
    if (pipe2(from_helper, O_CLOEXEC) != 0) {
        close(to_helper[0]);
        close(to_helper[1]);
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_helper[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_helper[1], 1);
    std::string option = control ? "--share-control" : "--share";
    char* argv[] = { const_cast<char*>(helper.c_str()), option.data(), nullptr };
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the helper's ends so that reads see end of file once the helper exits.
    close(to_helper[0]);
    close(from_helper[1]);
    if (spawned != 0) {
        close(to_helper[1]);
        close(from_helper[0]);
        record_violation(context, "capture helper not started: " + std::string(std::strerror(spawned)));
        return nullptr;
    }
    record(context, { { "event", "capture_started" }, { "helper_pid", pid }, { "option", option } });
    auto state = std::make_shared<State>();
    state->context = &context;
    state->pid = pid;
    state->input = to_helper[1];
    state->output = from_helper[0];
    state->report = std::move(report);
    // The thread gets a raw pointer; the State stays alive through m_state until stop() has joined
    // the thread.
    state->thread = std::thread([raw = state.get()] { serve(*raw); });
    return std::unique_ptr<DesktopCapture>(new DesktopCapture(std::move(state)));
}

DesktopCapture::DesktopCapture(std::shared_ptr<State> state)
    : m_state(std::move(state))
{
}

DesktopCapture::~DesktopCapture()
{
    stop();
}

void DesktopCapture::stop()
{
    if (!m_state)
        return;
    {
        std::lock_guard lock(m_state->input_mutex);
        // A negative input means stop already ran, so a second call, such as the one from the
        // destructor, does nothing.
        if (m_state->input < 0)
            return;
        m_state->stopping = true;
        close(m_state->input);
        m_state->input = -1;
    }
    int status = 0;
    // The helper is reaped before the join. The output pipe is closed only after the join, so
    // serve never reads a closed descriptor.
    while (waitpid(m_state->pid, &status, 0) < 0 && errno == EINTR) { }
    if (m_state->thread.joinable())
        m_state->thread.join();
    close(m_state->output);
    record(
        *m_state->context, { { "event", "capture_exit" }, { "code", WIFEXITED(status) ? WEXITSTATUS(status) : -1 } });
}

}
