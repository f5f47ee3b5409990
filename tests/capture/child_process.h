#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace capture::test_support {

using namespace std::chrono_literals;

struct ChildOptions {
    std::vector<std::string> argv; // argv[0] is looked up on PATH when it has no slash
    // Variables to set (a value) or remove (none) in a copy of this process's environment.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    bool pipe_stdin = true;
    bool pipe_stdout = true;
    bool pipe_stderr = true;
    int extra_fd = -1; // handed to the child under the same number, when not -1
};

// A child process with pipes to its standard streams. Destroying it kills and reaps the child.
class ChildProcess {
public:
    static std::optional<ChildProcess> spawn(ChildOptions const& options);
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ~ChildProcess();

    int pid() const { return m_pid; }
    // Our end of the child's standard output, -1 once it has been read to the end.
    int stdout_fd() const { return m_stdout; }
    bool write(std::string_view bytes);
    void close_stdin();
    // Exactly `count` bytes of standard output; none on end of output or when the time is up.
    std::optional<std::string> read_stdout(std::size_t count, std::chrono::milliseconds limit = 30s);
    // Whatever standard output has ready, at least one byte; none on end of output or when the
    // time is up.
    std::optional<std::string> read_stdout_some(std::chrono::milliseconds limit = 30s);
    // Everything until the end of standard output (none when the time is up).
    std::optional<std::string> read_stdout_to_end(std::chrono::milliseconds limit = 30s);
    std::optional<std::string> read_stderr_to_end(std::chrono::milliseconds limit = 30s);
    // The exit status (128 + signal number for a signal), or none when it is still running.
    std::optional<int> wait(std::chrono::milliseconds limit = 30s);
    void kill_now();
    // Asks the child to end (SIGTERM), then kills it when it has not ended within the limit.
    void terminate(std::chrono::milliseconds limit = 5s);

private:
    ChildProcess() = default;
    static std::optional<std::string> read_to_end(int& fd, std::chrono::milliseconds limit);

    int m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_stderr = -1;
    std::optional<int> m_status;
};

}
