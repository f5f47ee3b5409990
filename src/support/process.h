#pragma once

#include "support/environment.h"
#include "support/result.h"
#include "support/unique_fd.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace support {

enum class StdioMode {
    Null, // /dev/null
    Pipe, // a pipe whose other end the parent holds
    File, // a file opened for the child (see StdioSpec::path)
    Inherit, // the parent's own descriptor
};

enum class FileOpen { Truncate, Append };

// How one of the child's descriptors 0, 1, 2 is set up. A plain StdioMode converts to a spec, so
// `.stdout_spec = StdioMode::Pipe` reads naturally.
struct StdioSpec {
    StdioSpec(StdioMode mode = StdioMode::Null)
        : mode(mode)
    {
    }
    static StdioSpec file(std::filesystem::path path, FileOpen open = FileOpen::Truncate)
    {
        StdioSpec spec(StdioMode::File);
        spec.path = std::move(path);
        spec.file_open = open;
        return spec;
    }

    StdioMode mode;
    // File only. Standard input reads a regular file; output goes to a private regular file
    // (open_private_for_writing: a link, FIFO or device in its place fails the spawn at once, an
    // existing file is narrowed to mode 0600). When standard output and standard error name the
    // same file, both share one open file, so their writes never overwrite each other.
    std::filesystem::path path;
    FileOpen file_open = FileOpen::Truncate;
};

enum class ChildLifetime {
    // Killed (SIGKILL) when the application's process ends, however it ends.
    TiedToApplication,
    // Runs on after the application, e.g. a terminal handed to the user.
    Independent,
};

enum class ProcessGroup {
    // The application's own group.
    Shared,
    // A group of its own, led by the child: whatever the child starts stays in it unless it
    // leaves on purpose, and ends with it (see Child).
    Own,
};

struct SpawnOptions {
    // argv[0] is the program: a path when it holds a slash (relative to the working directory),
    // else a name looked up in the PATH of the child's environment ("/usr/bin:/bin" without one).
    std::vector<std::string> argv = {};
    std::optional<std::filesystem::path> working_directory = std::nullopt;
    Environment environment = Environment::inherited();
    StdioSpec stdin_spec = StdioMode::Null;
    StdioSpec stdout_spec = StdioMode::Inherit;
    StdioSpec stderr_spec = StdioMode::Inherit;
    ChildLifetime lifetime = ChildLifetime::TiedToApplication;
    ProcessGroup group = ProcessGroup::Shared;
};

// How a child ended: exactly one of `code` (it exited) and `signal` (a signal ended it) is set.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;

    static ExitStatus from_wait_status(int status);
    bool is_success() const { return code == 0; }
    bool operator==(ExitStatus const&) const = default;
};

// A started child process with one owner. The child gets descriptors 0, 1 and 2 only, every
// signal at its default action and an empty signal mask; unless it is Independent, it dies
// with the application's process. Destroying a Child that has not been
// reaped kills it with SIGKILL and waits for it, so no path leaves a zombie; release() hands a
// child that must outlive its owner over to the caller. A child in a group of its own takes
// its group along: kill() signals the whole group, and once the child has ended, what is left of
// its group is killed before the child is reaped (only until then is the group's id its own), so
// nothing it started outlives it holding its pipes. Not thread-safe: one thread at a time.
class Child {
public:
    // When the program cannot be started, the error's user text is the system's reason alone
    // (texts::system_reason): the caller says what could not be started.
    static Result<Child> spawn(SpawnOptions options);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;
    ~Child();

    pid_t pid() const { return m_pid; }

    // The parent's ends of the pipes (invalid when that stream is not a pipe or was taken).
    UniqueFd take_stdin() { return std::move(m_stdin); }
    UniqueFd take_stdout() { return std::move(m_stdout); }
    UniqueFd take_stderr() { return std::move(m_stderr); }
    void close_stdin() { m_stdin.reset(); }

    // Nothing while the child runs. Once reaped, the status is kept and returned again.
    Result<std::optional<ExitStatus>> try_wait();
    // Blocks until the child ends.
    Result<ExitStatus> wait();
    // Blocks until the child ends or `limit` passes; nothing when it still runs then.
    Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
    // Sends `signal` to the child, or to its whole group when it has one of its own; a child
    // already reaped is left alone (its pid may belong to another process).
    Result<void> kill(int signal);

    // Gives up ownership: the child keeps running and the caller must reap it; kill_all_children()
    // no longer reaches it (its lifetime still decides whether it dies with the application).
    // Pipes still held here are closed.
    [[nodiscard]] pid_t release();

private:
    Child(pid_t pid, ProcessGroup group, UniqueFd in, UniqueFd out, UniqueFd err);
    void kill_and_reap();
    // For a child that has ended and is not yet reaped: ends the rest of its group and lets go
    // of its entry among the live children, then reaps it.
    ExitStatus retire_and_reap();

    pid_t m_pid = -1;
    ProcessGroup m_group = ProcessGroup::Shared;
    std::uint64_t m_live_id = 0; // its entry among the children kill_all_children() reaches
    std::optional<ExitStatus> m_status;
    UniqueFd m_stdin;
    UniqueFd m_stdout;
    UniqueFd m_stderr;
};

struct RunOutput {
    ExitStatus status;
    std::string out;
    std::string err;
};

// Runs a child to its end, in a process group of its own (the group of `options` is replaced):
// standard output and error are pipes read together (so neither can stall the child), standard
// input is a pipe carrying `stdin_bytes` and then closed, or null without them (the stdio fields
// of `options` are replaced). When `time_limit` passes, the child's group is killed and the child
// reaped, and the result is ErrorCode::TimedOut. Once standard output and error together hold
// more than `output_limit` bytes, the same happens and the result is ErrorCode::InvalidData ("too
// large"). Output written after the child exited is not waited for: what the child started and
// left behind is killed with its group when the child ends. Blocks: call it from a worker.
inline constexpr std::size_t default_run_output_limit = 8 * 1024 * 1024;
Result<RunOutput> run_to_completion(SpawnOptions options, std::optional<std::string> stdin_bytes,
    std::chrono::milliseconds time_limit, std::size_t output_limit = default_run_output_limit);

// Kills every child that a Child still owns (released ones are not), with its group when it has
// one of its own, so that none outlives the application that quits; the owners reap them as
// usual. Any thread.
void kill_all_children();

// For the application's main: writing to a closed pipe or socket then fails with EPIPE instead of
// ending the process. Children still start with SIGPIPE at its default action.
void ignore_sigpipe();

}
