/*
 * Starts a test program with posix_spawnp and talks to it through pipes. spawn builds the
 * environment and argument arrays, wires each standard stream to a pipe or /dev/null, and keeps
 * only the parent's ends. Reads go through read_some, which polls against a deadline so no read
 * blocks past its limit. wait() learns the exit by polling waitpid and caches the status in
 * m_status. terminate, kill_now and the destructor check that cache, so a child already reaped is
 * not signalled again.
 */
#include "capture/child_process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace capture::test_support {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline)
{
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Past deadlines clamp to 0, so poll returns at once instead of getting a negative timeout,
    // which would wait forever.
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until `fd` can be read, then reads up to `want` bytes: how many (0 at its end or on a
// failed read), or none when `deadline` passed first.
std::optional<std::size_t> read_some(int fd, char* buffer, std::size_t want, Clock::time_point deadline)
{
    while (true) {
        pollfd entry { fd, POLLIN, 0 };
        int const ready = ::poll(&entry, 1, remaining_ms(deadline));
        // After EINTR the loop recomputes the remaining time from the same deadline.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        // A hung-up pipe also counts as ready; read then returns 0, which callers take as the end.
        auto const got = ::read(fd, buffer, want);
        if (got < 0 && errno == EINTR)
            continue;
        return got < 0 ? 0 : static_cast<std::size_t>(got);
    }
}

void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    // Resetting to -1 makes a second call do nothing.
    fd = -1;
}

}

std::optional<ChildProcess> ChildProcess::spawn(ChildOptions const& options)
{
    // A map means a later duplicate name in environ wins, and envp comes out sorted by name.
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view const text = *entry;
        auto const equals = text.find('=');
        if (equals != std::string_view::npos)
            variables[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    // Entries apply in order: ("A","1") followed by ("A", none) leaves A unset.
    for (auto const& [name, value] : options.environment) {
        if (value)
            variables[name] = *value;
        else
            variables.erase(name);
    }
    std::vector<std::string> env_strings;
    for (auto const& [name, value] : variables)
        env_strings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& text : env_strings)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    // The copy gives non-const strings whose data() is char*; argv and envp point into args and
    // env_strings, which must outlive posix_spawnp.
    std::vector<std::string> args = options.argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    ChildProcess child;
    int in[2] = { -1, -1 }, out[2] = { -1, -1 }, err[2] = { -1, -1 };
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends carry O_CLOEXEC, so in the child only the dup2 target survives exec; an
    // unwanted stream is bound to /dev/null opened read-write.
    auto make_pipe = [&](bool wanted, int(&fds)[2], int target, bool child_reads) {
        if (wanted) {
            if (::pipe2(fds, O_CLOEXEC) != 0)
                return;
            posix_spawn_file_actions_adddup2(&actions, child_reads ? fds[0] : fds[1], target);
        } else {
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_RDWR, 0);
        }
    };
    make_pipe(options.pipe_stdin, in, 0, true);
    make_pipe(options.pipe_stdout, out, 1, false);
    make_pipe(options.pipe_stderr, err, 2, false);
    if (options.extra_fd >= 0) {
        // dup2 onto itself would keep close-on-exec, so go through a spare number.
        posix_spawn_file_actions_adddup2(&actions, options.extra_fd, 200);
        posix_spawn_file_actions_adddup2(&actions, 200, options.extra_fd);
        posix_spawn_file_actions_addclose(&actions, 200);
    }

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // SIGPIPE goes back to its default action in the child, so writing to a closed pipe ends it
    // normally even if this process ignores SIGPIPE.
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int const failed = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent must drop the child's ends: a write end of stdout still open here would keep the
    // pipe from ever reaching its end for read_to_end.
    for (int* fd : { &in[0], &out[1], &err[1] })
        close_fd(*fd);
    // The parent ends are stored before the failure check, so on failure the destructor of `child`
    // closes them; with m_pid at -1 it signals nothing.
    child.m_stdin = in[1];
    child.m_stdout = out[0];
    child.m_stderr = err[0];
    if (failed != 0)
        return std::nullopt;
    child.m_pid = pid;
    return child;
}

// The exchanged -1 values make the moved-from destructor neither kill nor close anything.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1))
    , m_stdin(std::exchange(other.m_stdin, -1))
    , m_stdout(std::exchange(other.m_stdout, -1))
    , m_stderr(std::exchange(other.m_stderr, -1))
    , m_status(other.m_status)
{
}

ChildProcess::~ChildProcess()
{
    kill_now();
    close_fd(m_stdin);
    close_fd(m_stdout);
    close_fd(m_stderr);
}

void ChildProcess::terminate(std::chrono::milliseconds limit)
{
    if (m_pid > 0 && !m_status) {
        ::kill(m_pid, SIGTERM);
        // kill_now below then sends SIGKILL only when this wait ended without a status.
        wait(limit);
    }
    kill_now();
}

void ChildProcess::kill_now()
{
    if (m_pid > 0 && !m_status) {
        ::kill(m_pid, SIGKILL);
        // Reaping after SIGKILL fills m_status, so later calls skip the signal.
        wait(10s);
    }
}

bool ChildProcess::write(std::string_view bytes)
{
    // Partial writes are resumed from where they stopped; an error other than EINTR, or a
    // zero-byte write, gives false.
    while (!bytes.empty()) {
        auto const written = ::write(m_stdin, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

void ChildProcess::close_stdin()
{
    close_fd(m_stdin);
}

std::optional<std::string> ChildProcess::read_stdout(std::size_t count, std::chrono::milliseconds limit)
{
    auto const deadline = Clock::now() + limit;
    std::string bytes;
    char buffer[65536];
    while (bytes.size() < count) {
        // Each read asks for at most the bytes still missing, so nothing past `count` is consumed
        // and the stream stays aligned for the next call; one deadline spans all reads.
        auto const got = read_some(m_stdout, buffer, std::min(sizeof buffer, count - bytes.size()), deadline);
        if (!got || *got == 0)
            return std::nullopt;
        bytes.append(buffer, *got);
    }
    return bytes;
}

std::optional<std::string> ChildProcess::read_stdout_some(std::chrono::milliseconds limit)
{
    char buffer[65536];
    auto const got = read_some(m_stdout, buffer, sizeof buffer, Clock::now() + limit);
    if (!got || *got == 0)
        return std::nullopt;
    return std::string(buffer, *got);
}

// A read of 0 (end of stream or a failed read) returns what was gathered; a timeout returns none
// and drops the bytes already read.
std::optional<std::string> ChildProcess::read_to_end(int& fd, std::chrono::milliseconds limit)
{
    auto const deadline = Clock::now() + limit;
    std::string bytes;
    char buffer[65536];
    while (true) {
        auto const got = read_some(fd, buffer, sizeof buffer, deadline);
        if (!got)
            return std::nullopt;
        if (*got == 0)
            return bytes;
        bytes.append(buffer, *got);
    }
}

std::optional<std::string> ChildProcess::read_stdout_to_end(std::chrono::milliseconds limit)
{
    return read_to_end(m_stdout, limit);
}
std::optional<std::string> ChildProcess::read_stderr_to_end(std::chrono::milliseconds limit)
{
    return read_to_end(m_stderr, limit);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit)
{
    if (m_status || m_pid <= 0)
        return m_status;
    auto const deadline = Clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    while (true) {
        int status = 0;
        pid_t const done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return m_status;
        }
        // EINTR retries; another error such as ECHILD gives none.
        if (done < 0 && errno != EINTR)
            return std::nullopt;
        if (Clock::now() >= deadline)
            return std::nullopt;
        // Polling the child's state with a growing pause; there is nothing to wait on but the pid.
        ::usleep(static_cast<useconds_t>(pause.count() * 1000));
        // The pause runs 1, 2, 4, 8, 16 ms and then stays at 20.
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

}
