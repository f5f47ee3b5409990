/*
 * Helpers that run the staged runtime program as a child process and talk to it. RuntimeFolder
 * makes a unique temp folder, links the program into it, writes its control file and reads back
 * the transcript the program writes there. Child forks and execs with three pipes, feeds stdin and
 * reads stdout lines under time limits; http sends one request to a loopback port and parses the
 * reply. The remaining functions supply ports, tickets, keys and environments that tests pass to
 * these.
 */
#include "runtime/runtime_harness.h"

#include "support/test_files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace runtime_test {

namespace fs = std::filesystem;

namespace {

// Hex digits from std::random_device; static, so one device serves every call.
std::string random_hex(size_t length)
{
    static std::random_device device;
    std::string hex;
    for (size_t i = 0; i < length; ++i)
        hex += "0123456789abcdef"[device() % 16];
    return hex;
}

}

// 12 random hex digits keep parallel tests in distinct folders; program() is linked to the staged
// runtime under the name the caller gives.
RuntimeFolder::RuntimeFolder(std::string const& program_name)
    : m_dir(fs::temp_directory_path() / ("parvel-runtime-test-" + random_hex(12)))
    , m_program_name(program_name)
{
    fs::create_directories(m_dir);
    fs::create_symlink(fs::path(PARVEL_STAGE_DIR) / "resources" / "runtime" / "lumaqcode-runtime", program());
}

// The error_code overload keeps the destructor from throwing when removal fails.
RuntimeFolder::~RuntimeFolder()
{
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
}

void RuntimeFolder::write_control(Json const& control) const
{
    replace_file(m_dir / "runtime-control.json", control.dump(2));
}

// Each transcript line as JSON; a missing file gives an empty list, and a malformed line throws
// from Json::parse.
std::vector<Json> RuntimeFolder::transcript() const
{
    std::vector<Json> events;
    std::ifstream in(m_dir / "runtime-transcript.jsonl");
    std::string line;
    while (std::getline(in, line))
        events.push_back(Json::parse(line));
    return events;
}

std::vector<Json> RuntimeFolder::events(std::string const& kind) const
{
    std::vector<Json> found;
    for (auto const& event : transcript())
        if (event["event"] == kind)
            found.push_back(event);
    return found;
}

// The what member of each violation event, in transcript order.
std::vector<std::string> RuntimeFolder::violations() const
{
    std::vector<std::string> found;
    for (auto const& event : events("violation"))
        found.push_back(event["what"].get<std::string>());
    return found;
}

Child::Child(Options const& options)
{
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps the original pipe ends from surviving exec; the dup2 copies onto 0, 1 and 2
    // do not carry the flag, so the standard descriptors do survive.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    // argv and envp are built before fork, so the child calls only dup2, signal, chdir, execve and
    // _exit; their strings stay alive in options and env_text until execve.
    std::vector<std::string> env_text;
    for (auto const& [name, value] : options.env)
        env_text.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    for (auto const& arg : options.argv)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    for (auto const& entry : env_text)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // An ignored SIGPIPE would carry through execve; restoring the default lets the program
        // die on a closed pipe as it normally would.
        signal(SIGPIPE, SIG_DFL);
        // 126 and 127 let the status from wait tell a failed chdir from a failed execve.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The parent keeps only its own ends, so the child sees end of input once close_stdin runs and
    // read_line sees end of output once the child's copies close.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    m_stdin = in[1];
    m_stdout = out[0];
    m_stderr = err[0];
}

Child::~Child()
{
    // A child never reaped by wait is killed and reaped here, so a test leaves no process or
    // zombie behind.
    if (!m_status) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    for (int fd : { m_stdin, m_stdout, m_stderr })
        if (fd >= 0)
            close(fd);
}

void Child::write(std::string const& bytes)
{
    // Loops over partial writes; a failed or zero-length write ends the call with the rest unsent.
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t wrote = ::write(m_stdin, bytes.data() + done, bytes.size() - done);
        if (wrote <= 0)
            return;
        done += static_cast<size_t>(wrote);
    }
}

void Child::close_stdin()
{
    // The descriptor is set to -1, so a second call or the destructor skips it.
    if (m_stdin >= 0)
        close(m_stdin);
    m_stdin = -1;
}

// Returns the next line without its newline. Bytes past it stay in m_buffer for the next call, and
// a partial line at end of output or timeout stays there unreturned.
std::optional<std::string> Child::read_line(std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (auto newline = m_buffer.find('\n'); newline != std::string::npos) {
            std::string line = m_buffer.substr(0, newline);
            m_buffer.erase(0, newline + 1);
            return line;
        }
        // The limit covers the whole call, not each poll: with 10 s asked and 3 s already spent,
        // the next poll waits at most 7 s.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                        .count();
        pollfd pfd { .fd = m_stdout, .events = POLLIN, .revents = 0 };
        if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0)
            return std::nullopt;
        char chunk[4096];
        ssize_t got = read(m_stdout, chunk, sizeof chunk);
        // End of output or a read error ends the call with nullopt.
        if (got <= 0)
            return std::nullopt;
        m_buffer.append(chunk, static_cast<size_t>(got));
    }
}

// Polls every 10 ms without blocking; on timeout returns nullopt and leaves the child running. The
// status is cached, so later calls return it at once.
std::optional<int> Child::wait(std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!m_status) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            // A death by signal reads as 128 plus the signal, as in a shell: SIGKILL gives 137.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
    return m_status;
}

// Drains whatever stderr holds right now without waiting; poll also reports a closed pipe, whose
// read of 0 ends the loop.
std::string Child::read_stderr()
{
    std::string text;
    char chunk[4096];
    pollfd pfd { .fd = m_stderr, .events = POLLIN, .revents = 0 };
    while (poll(&pfd, 1, 0) > 0) {
        ssize_t got = read(m_stderr, chunk, sizeof chunk);
        if (got <= 0)
            break;
        text.append(chunk, static_cast<size_t>(got));
    }
    return text;
}

std::optional<HttpReply> http(uint16_t port, std::string const& method, std::string const& target,
    std::vector<std::pair<std::string, std::string>> headers, std::string const& body)
{
    // A 10 s receive timeout bounds each recv, so a silent server cannot hold the test forever.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit { .tv_sec = 10, .tv_usec = 0 };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return std::nullopt;
    }
    std::string request = method + " " + target + " HTTP/1.1\r\n";
    bool has_host
        = std::any_of(headers.begin(), headers.end(), [](auto const& header) { return header.first == "Host"; });
    if (!has_host)
        request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (auto const& [name, value] : headers)
        request += name + ": " + value + "\r\n";
    if (!body.empty() || method == "POST")
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "Connection: close\r\n\r\n" + body;
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    HttpReply reply;
    char chunk[8192];
    ssize_t got;
    while ((got = recv(fd, chunk, sizeof chunk, 0)) > 0)
        reply.raw.append(chunk, static_cast<size_t>(got));
    close(fd);
    auto head_end = reply.raw.find("\r\n\r\n");
    // With no blank line ending the head, the reply is returned raw with status and headers unset;
    // nothing received gives nullopt.
    if (head_end == std::string::npos || reply.raw.size() < 12)
        return reply.raw.empty() ? std::nullopt : std::optional<HttpReply>(reply);
    // The status code sits at bytes 9 to 11 of a line such as HTTP/1.1 200 OK.
    reply.status = std::atoi(reply.raw.substr(9, 3).c_str());
    std::istringstream head(reply.raw.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        // Names are lowercased, and a repeated header keeps its last value.
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    reply.body = reply.raw.substr(head_end + 4);
    return reply;
}

uint16_t free_port()
{
    // Binding port 0 lets the kernel pick a loopback port; the socket is closed before the number
    // is returned.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

std::string random_ticket()
{
    return "pvl_" + random_hex(64);
}

std::string owner_key()
{
    return std::string(64, 'c');
}

// Only PATH and PYTHONNOUSERSITE; the connector tests show HOME being flagged when it is sent.
std::map<std::string, std::string> cleared_env()
{
    return { { "PATH", "/usr/bin:/bin:/usr/sbin:/sbin" }, { "PYTHONNOUSERSITE", "1" } };
}

// HOME is the parent of ui_dir, and the supervisor pid is passed as decimal text.
std::map<std::string, std::string> packaged_server_env(fs::path const& ui_dir, pid_t supervisor)
{
    return {
        { "HOME", ui_dir.parent_path().string() },
        { "PATH", "/usr/bin:/bin" },
        { "PYTHONNOUSERSITE", "1" },
        { "PARVEL_WORKSPACE_SCOPE", "general" },
        { "PARVEL_ENABLE_BROWSER_CONTROL", "0" },
        { "PARVEL_APP_UI_DIR", ui_dir.string() },
        { "PARVEL_API_TOKEN", owner_key() },
        { "PARVEL_SUPERVISOR_PID", std::to_string(supervisor) },
        { "PARVEL_IM", "" },
        { "PARVEL_CRON", "0" },
        { "PARVEL_HEARTBEAT", "0" },
        { "PARVEL_BUNDLED_DESKTOP", "1" },
        { "PARVEL_BUNDLED_DESKTOP_VERSION", "9.8.7" },
    };
}

}
