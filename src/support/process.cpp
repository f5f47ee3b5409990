#include "support/process.h"

#include "support/common_texts.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace support {

namespace {

Error system_error(ErrorCode code, std::string_view user_text, std::string const& what, int error_number)
{
    return Error::make(code, std::string(user_text), what + ": " + std::strerror(error_number));
}

bool is_executable_file(std::filesystem::path const& path)
{
    struct stat info {};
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
    UniqueFd child;  // invalid: inherit the parent's descriptor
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
        int flags = O_CLOEXEC;
        if (target == STDIN_FILENO)
            flags |= O_RDONLY;
        else
            flags |= O_WRONLY | O_CREAT | (spec.file_open == FileOpen::Append ? O_APPEND : O_TRUNC);
        int fd = ::open(spec.path.c_str(), flags, 0666);
        if (fd < 0)
            return system_error(ErrorCode::Io, texts::program_not_started, "open " + spec.path.string(), errno);
        ends.child = UniqueFd(fd);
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

// Owns the posix_spawn attribute objects for one spawn.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;

    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(SpawnSetup const&) = delete;
    SpawnSetup& operator=(SpawnSetup const&) = delete;
};

std::vector<char*> pointers_to(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (auto& text : strings)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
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

    SpawnSetup setup;
    int rc = 0;
    auto add_dup = [&](UniqueFd const& fd, int target) {
        if (rc == 0 && fd.is_valid())
            rc = posix_spawn_file_actions_adddup2(&setup.actions, fd.get(), target);
    };
    add_dup(in.child, STDIN_FILENO);
    add_dup(out.child, STDOUT_FILENO);
    add_dup(err_shares_out ? out.child : err.child, STDERR_FILENO);
    if (rc == 0 && options.working_directory)
        rc = posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_directory->c_str());
    // Our descriptors are close-on-exec; this also catches any a library opened without it.
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    sigset_t empty_mask;
    sigset_t all_signals;
    sigemptyset(&empty_mask);
    sigfillset(&all_signals);
    if (rc == 0)
        rc = posix_spawnattr_setsigmask(&setup.attributes, &empty_mask);
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(&setup.attributes, &all_signals);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc != 0)
        return system_error(ErrorCode::Failed, texts::program_not_started, "posix_spawn setup", rc);

    auto argv_strings = options.argv;
    auto env_strings = options.environment.entries();
    auto argv = pointers_to(argv_strings);
    auto envp = pointers_to(env_strings);

    pid_t pid = -1;
    // glibc reports a failed chdir or exec here, after the child has ended.
    rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
    if (rc != 0) {
        std::string what = "spawn " + program.string();
        if (options.working_directory)
            what += " in " + options.working_directory->string();
        return system_error(rc == ENOENT ? ErrorCode::NotFound : ErrorCode::Failed, texts::program_not_started,
            what, rc);
    }
    return Child(pid, std::move(in.parent), std::move(out.parent), std::move(err.parent));
}

Child::Child(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
    : m_pid(pid)
    , m_stdin(std::move(in))
    , m_stdout(std::move(out))
    , m_stderr(std::move(err))
{
}

Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1))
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
        ::kill(m_pid, SIGKILL);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
    }
    m_pid = -1;
    m_status.reset();
}

Result<std::optional<ExitStatus>> Child::try_wait()
{
    VERIFY(m_pid > 0);
    if (m_status)
        return m_status;
    int status = 0;
    pid_t rc;
    do
        rc = ::waitpid(m_pid, &status, WNOHANG);
    while (rc < 0 && errno == EINTR);
    if (rc < 0)
        return system_error(ErrorCode::Failed, texts::program_state_unknown, "waitpid " + std::to_string(m_pid), errno);
    if (rc == 0)
        return std::optional<ExitStatus> {};
    m_status = ExitStatus::from_wait_status(status);
    return m_status;
}

Result<ExitStatus> Child::wait()
{
    VERIFY(m_pid > 0);
    if (m_status)
        return *m_status;
    int status = 0;
    pid_t rc;
    do
        rc = ::waitpid(m_pid, &status, 0);
    while (rc < 0 && errno == EINTR);
    if (rc < 0)
        return system_error(ErrorCode::Failed, texts::program_state_unknown, "waitpid " + std::to_string(m_pid), errno);
    m_status = ExitStatus::from_wait_status(status);
    return *m_status;
}

Result<void> Child::kill(int signal)
{
    VERIFY(m_pid > 0);
    if (m_status)
        return {};
    if (::kill(m_pid, signal) != 0)
        return system_error(ErrorCode::Failed, texts::program_state_unknown, "kill " + std::to_string(m_pid), errno);
    return {};
}

pid_t Child::release()
{
    m_stdin.reset();
    m_stdout.reset();
    m_stderr.reset();
    m_status.reset();
    return std::exchange(m_pid, -1);
}

void ignore_sigpipe()
{
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

}
