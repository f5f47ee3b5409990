#include "support/process.h"

#include "support/common_texts.h"
#include "support/regular_file.h"
#include "support/spawner_thread.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>

namespace support {

namespace {

Error system_error(ErrorCode code, std::string_view user_text, std::string const& what, int error_number)
{
    return Error::make(code, std::string(user_text), what + ": " + std::strerror(error_number));
}

bool is_executable_file(std::filesystem::path const& path)
{
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Result<std::filesystem::path> find_program(std::string const& name, Environment const& environment)
{
    if (name.find('/') != std::string::npos)
        return std::filesystem::path(name);
    auto search_path = environment.get("PATH").value_or("/usr/bin:/bin");
    std::string_view rest(search_path);
    while (true) {
        auto colon = rest.find(':');
        auto directory = rest.substr(0, colon);
        if (!directory.empty()) {
            auto candidate = std::filesystem::path(directory) / name;
            if (is_executable_file(candidate))
                return candidate;
        }
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    return Error::make(ErrorCode::NotFound, std::string(texts::program_not_found),
        "no executable \"" + name + "\" on PATH " + search_path);
}

// Keeps a descriptor meant for the child above 2, so that setting up 0, 1 and 2 in the child can
// never overwrite another of them.
Result<UniqueFd> above_standard_streams(UniqueFd fd)
{
    if (fd.get() > 2)
        return fd;
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0)
        return system_error(ErrorCode::Io, texts::program_not_started, "fcntl F_DUPFD_CLOEXEC", errno);
    return UniqueFd(moved);
}

struct StreamEnds {
    UniqueFd child; // invalid: inherit the parent's descriptor
    UniqueFd parent; // valid for pipes only
};

Result<StreamEnds> open_stream(StdioSpec const& spec, int target)
{
    StreamEnds ends;
    switch (spec.mode) {
    case StdioMode::Inherit:
        return ends;
    case StdioMode::Null: {
        int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return system_error(ErrorCode::Io, texts::program_not_started, "open /dev/null", errno);
        ends.child = UniqueFd(fd);
        break;
    }
    case StdioMode::File: {
        auto opened = target == STDIN_FILENO
            ? open_regular_for_reading(spec.path, FinalLink::Follow)
            : open_private_for_writing(
                spec.path, spec.file_open == FileOpen::Append ? WriteStart::Append : WriteStart::Truncate);
        if (opened.is_error())
            return Error::make(opened.error().code, std::string(texts::program_not_started), opened.error().detail);
        ends.child = opened.release_value();
        break;
    }
    case StdioMode::Pipe: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return system_error(ErrorCode::Io, texts::program_not_started, "pipe2", errno);
        UniqueFd read_end(fds[0]);
        UniqueFd write_end(fds[1]);
        if (target == STDIN_FILENO) {
            ends.child = std::move(read_end);
            ends.parent = std::move(write_end);
        } else {
            ends.child = std::move(write_end);
            ends.parent = std::move(read_end);
        }
        break;
    }
    }
    ends.child = TRY(above_standard_streams(std::move(ends.child)));
    return ends;
}

bool same_file_spec(StdioSpec const& a, StdioSpec const& b)
{
    return a.mode == StdioMode::File && b.mode == StdioMode::File && a.path == b.path;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (auto& text : strings)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// What the forked child needs, all of it prepared before the fork: between fork and exec the
// child may only make async-signal-safe calls, so it allocates nothing.
struct ExecPlan {
    char const* program;
    char* const* argv;
    char* const* envp;
    int streams[3]; // the descriptor for 0, 1 and 2, or -1 to keep the parent's
    char const* working_directory;
    bool tied_to_parent;
    bool own_group;
    pid_t parent;
};

[[noreturn]] void report_and_exit(int report, int error_number)
{
    while (::write(report, &error_number, sizeof error_number) < 0 && errno == EINTR) { }
    ::_exit(127);
}

[[noreturn]] void exec_in_child(ExecPlan const& plan, int report)
{
    if (plan.tied_to_parent) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            report_and_exit(report, errno);
        // The parent may have died before the line above: then nobody would ever stop us.
        if (::getppid() != plan.parent)
            ::_exit(127);
    }
    // Before the exec: once the parent hears of the exec, the group exists and can be signalled.
    if (plan.own_group && ::setpgid(0, 0) != 0)
        report_and_exit(report, errno);
    for (int target = 0; target < 3; ++target) {
        if (plan.streams[target] >= 0 && ::dup2(plan.streams[target], target) < 0)
            report_and_exit(report, errno);
    }
    if (plan.working_directory && ::chdir(plan.working_directory) != 0)
        report_and_exit(report, errno);
    // Our descriptors are close-on-exec; this also catches any a library opened without it. The
    // report pipe stays open until the exec closes it.
    (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    struct sigaction default_action { };
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP)
            (void)::sigaction(signal, &default_action, nullptr);
    }
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    ::sigprocmask(SIG_SETMASK, &empty_mask, nullptr);
    ::execve(plan.program, plan.argv, plan.envp);
    report_and_exit(report, errno);
}

// The pid of a child that reached its exec, or the errno of the step that failed.
struct ForkOutcome {
    pid_t pid = -1;
    int error = 0;
};

ForkOutcome fork_and_exec(ExecPlan const& plan)
{
    int report_ends[2];
    if (::pipe2(report_ends, O_CLOEXEC) != 0)
        return { .error = errno };
    UniqueFd report_read(report_ends[0]);
    UniqueFd report_write(report_ends[1]);
    pid_t pid = ::fork();
    if (pid < 0)
        return { .error = errno };
    if (pid == 0)
        exec_in_child(plan, report_write.get());
    report_write.reset();
    int child_error = 0;
    ssize_t got;
    do
        got = ::read(report_read.get(), &child_error, sizeof child_error);
    while (got < 0 && errno == EINTR);
    if (got <= 0)
        return { .pid = pid }; // the exec closed the pipe
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return { .error = child_error };
}

// Every child a Child owns, so that the application can stop them all when it quits. Each is
// held by a pidfd, which can never signal another process that reuses the pid. A child with a
// group of its own also keeps its group's id here: the entry goes before the child is reaped,
// and until then no other process can take that id.
struct LiveChild {
    UniqueFd pidfd;
    pid_t own_group = 0;
};

struct LiveChildren {
    std::mutex mutex;
    std::map<std::uint64_t, LiveChild> children;
    std::uint64_t next_id = 1;
};

LiveChildren& live_children()
{
    static auto* children = new LiveChildren; // never destroyed: children may be reaped at exit
    return *children;
}

std::uint64_t remember_child(pid_t pid, ProcessGroup group)
{
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0)
        return 0;
    auto& children = live_children();
    std::lock_guard lock(children.mutex);
    auto id = children.next_id++;
    children.children.emplace(id, LiveChild { UniqueFd(static_cast<int>(fd)), group == ProcessGroup::Own ? pid : 0 });
    return id;
}

void forget_child(std::uint64_t id)
{
    if (id == 0)
        return;
    auto& children = live_children();
    std::lock_guard lock(children.mutex);
    children.children.erase(id);
}

// Waits for the child to end (or only looks, with WNOHANG) without reaping it; true once it has.
Result<bool> has_ended(pid_t pid, int options)
{
    siginfo_t info {};
    int rc;
    do
        rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | options);
    while (rc < 0 && errno == EINTR);
    if (rc < 0)
        return system_error(ErrorCode::Failed, texts::program_state_unknown, "waitid " + std::to_string(pid), errno);
    return info.si_pid == pid;
}

}

ExitStatus ExitStatus::from_wait_status(int status)
{
    ExitStatus result;
    if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    else
        result.code = WEXITSTATUS(status);
    return result;
}

Result<Child> Child::spawn(SpawnOptions options)
{
    VERIFY(!options.argv.empty());
    auto program = TRY(find_program(options.argv[0], options.environment));

    auto in = TRY(open_stream(options.stdin_spec, STDIN_FILENO));
    auto out = TRY(open_stream(options.stdout_spec, STDOUT_FILENO));
    StreamEnds err;
    bool err_shares_out = same_file_spec(options.stdout_spec, options.stderr_spec);
    if (!err_shares_out)
        err = TRY(open_stream(options.stderr_spec, STDERR_FILENO));

    auto argv_strings = options.argv;
    auto env_strings = options.environment.entries();
    auto argv = pointers_to(argv_strings);
    auto envp = pointers_to(env_strings);
    auto const program_text = program.string();
    auto const working_directory = options.working_directory ? options.working_directory->string() : std::string();
    ExecPlan const plan {
        .program = program_text.c_str(),
        .argv = argv.data(),
        .envp = envp.data(),
        .streams = { in.child.get(), out.child.get(), err_shares_out ? out.child.get() : err.child.get() },
        .working_directory = options.working_directory ? working_directory.c_str() : nullptr,
        .tied_to_parent = options.lifetime == ChildLifetime::TiedToApplication,
        .own_group = options.group == ProcessGroup::Own,
        .parent = ::getpid(),
    };

    ForkOutcome outcome;
    TRY(run_on_spawner_thread([&] { outcome = fork_and_exec(plan); }));
    if (outcome.pid < 0) {
        std::string what = "spawn " + program.string();
        if (options.working_directory)
            what += " in " + options.working_directory->string();
        // Whoever shows this failure says what failed; the text here is the system's reason.
        return system_error(outcome.error == ENOENT ? ErrorCode::NotFound : ErrorCode::Failed,
            texts::system_reason(outcome.error), what, outcome.error);
    }
    auto const pid = outcome.pid;
    Child child(pid, options.group, std::move(in.parent), std::move(out.parent), std::move(err.parent));
    child.m_live_id = remember_child(pid, options.group);
    return child;
}

Child::Child(pid_t pid, ProcessGroup group, UniqueFd in, UniqueFd out, UniqueFd err)
    : m_pid(pid)
    , m_group(group)
    , m_stdin(std::move(in))
    , m_stdout(std::move(out))
    , m_stderr(std::move(err))
{
}

Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1))
    , m_group(other.m_group)
    , m_live_id(std::exchange(other.m_live_id, 0))
    , m_status(std::exchange(other.m_status, std::nullopt))
    , m_stdin(std::move(other.m_stdin))
    , m_stdout(std::move(other.m_stdout))
    , m_stderr(std::move(other.m_stderr))
{
}

Child& Child::operator=(Child&& other) noexcept
{
    if (this != &other) {
        kill_and_reap();
        m_pid = std::exchange(other.m_pid, -1);
        m_group = other.m_group;
        m_live_id = std::exchange(other.m_live_id, 0);
        m_status = std::exchange(other.m_status, std::nullopt);
        m_stdin = std::move(other.m_stdin);
        m_stdout = std::move(other.m_stdout);
        m_stderr = std::move(other.m_stderr);
    }
    return *this;
}

Child::~Child()
{
    kill_and_reap();
}

void Child::kill_and_reap()
{
    if (m_pid > 0 && !m_status) {
        (void)kill(SIGKILL);
        (void)has_ended(m_pid, 0);
        (void)retire_and_reap();
    }
    forget_child(std::exchange(m_live_id, 0));
    m_pid = -1;
    m_status.reset();
}

ExitStatus Child::retire_and_reap()
{
    if (m_group == ProcessGroup::Own)
        ::kill(-m_pid, SIGKILL);
    forget_child(std::exchange(m_live_id, 0));
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
    m_status = ExitStatus::from_wait_status(status);
    return *m_status;
}

Result<std::optional<ExitStatus>> Child::try_wait()
{
    VERIFY(m_pid > 0);
    if (m_status)
        return m_status;
    if (!TRY(has_ended(m_pid, WNOHANG)))
        return std::optional<ExitStatus> {};
    return std::optional<ExitStatus> { retire_and_reap() };
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit)
{
    VERIFY(m_pid > 0);
    auto const deadline = std::chrono::steady_clock::now() + limit;
    // Readable once the child has ended; without one the exit is noticed by asking every few ms.
    long pidfd = m_status ? -1 : ::syscall(SYS_pidfd_open, m_pid, 0);
    UniqueFd exit_signal(pidfd < 0 ? -1 : static_cast<int>(pidfd));
    for (;;) {
        auto status = TRY(try_wait());
        if (status)
            return status;
        auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (remaining.count() <= 0)
            return std::optional<ExitStatus> {};
        int timeout = static_cast<int>(std::min<long long>(remaining.count(), exit_signal ? 60'000 : 10));
        pollfd waiting { exit_signal.get(), POLLIN, 0 };
        if (::poll(&waiting, exit_signal ? 1 : 0, timeout) < 0 && errno != EINTR)
            return system_error(ErrorCode::Failed, texts::program_state_unknown, "poll", errno);
    }
}

Result<ExitStatus> Child::wait()
{
    VERIFY(m_pid > 0);
    if (m_status)
        return *m_status;
    TRY(has_ended(m_pid, 0));
    return retire_and_reap();
}

Result<void> Child::kill(int signal)
{
    VERIFY(m_pid > 0);
    if (m_status)
        return {};
    // Not reaped yet, so the pid, and the group's id with it, is still the child's.
    pid_t const target = m_group == ProcessGroup::Own ? -m_pid : m_pid;
    if (::kill(target, signal) != 0)
        return system_error(ErrorCode::Failed, texts::program_state_unknown, "kill " + std::to_string(target), errno);
    return {};
}

pid_t Child::release()
{
    forget_child(std::exchange(m_live_id, 0));
    m_stdin.reset();
    m_stdout.reset();
    m_stderr.reset();
    m_status.reset();
    return std::exchange(m_pid, -1);
}

void kill_all_children()
{
    auto& children = live_children();
    std::lock_guard lock(children.mutex);
    for (auto const& [id, child] : children.children) {
        (void)::syscall(SYS_pidfd_send_signal, child.pidfd.get(), SIGKILL, nullptr, 0);
        if (child.own_group > 0)
            ::kill(-child.own_group, SIGKILL);
    }
}

void ignore_sigpipe()
{
    struct sigaction action { };
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

}
