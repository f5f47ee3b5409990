#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace runtime_test {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A fresh folder holding a link to the staged stand-in runtime (under any name), so that its
// control file and transcript belong to this test alone.
class RuntimeFolder {
public:
    explicit RuntimeFolder(std::string const& program_name = "lumaqcode-runtime");
    ~RuntimeFolder();
    RuntimeFolder(RuntimeFolder const&) = delete;
    RuntimeFolder& operator=(RuntimeFolder const&) = delete;

    std::filesystem::path const& dir() const { return m_dir; }
    std::filesystem::path program() const { return m_dir / m_program_name; }
    void write_control(Json const& control) const;
    std::vector<Json> transcript() const;
    std::vector<Json> events(std::string const& kind) const;
    std::vector<std::string> violations() const;

private:
    std::filesystem::path m_dir;
    std::string m_program_name;
};

// A child with piped standard streams; destroying it kills and reaps it.
class Child {
public:
    struct Options {
        std::vector<std::string> argv;
        std::map<std::string, std::string> env; // the whole environment
        std::filesystem::path cwd;
    };
    explicit Child(Options const&);
    ~Child();
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;

    pid_t pid() const { return m_pid; }
    void write(std::string const& bytes);
    void close_stdin();
    // One line of standard output without its line feed, or none at end of output or deadline.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = 10s);
    // The exit status (or 128 + signal) once it ends within the limit.
    std::optional<int> wait(std::chrono::milliseconds limit = 10s);
    std::string read_stderr();

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_stderr = -1;
    std::string m_buffer;
    std::optional<int> m_status;
};

struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    std::string raw;
};

// One request over a fresh loopback connection (with Host 127.0.0.1:<port> unless given); none when the connection
// fails or closes early.
std::optional<HttpReply> http(uint16_t port, std::string const& method, std::string const& target,
    std::vector<std::pair<std::string, std::string>> headers = {}, std::string const& body = {});

uint16_t free_port();
std::string random_ticket();
std::string owner_key();
// The environment the application gives connector, folder settings and restore children.
std::map<std::string, std::string> cleared_env();
std::map<std::string, std::string> packaged_server_env(std::filesystem::path const& ui_dir, pid_t supervisor);

}
