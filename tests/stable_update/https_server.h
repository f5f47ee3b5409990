#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A loopback HTTPS server for the updater's tests: answers GETs from a table of paths and keeps
// what reached it. Its certificate (127.0.0.1 and localhost) is signed by a certificate
// authority made for the test with the openssl tool; clients trust ca_file().
namespace test_https {

struct Reply {
    int status = 200;
    std::string body {};
    std::vector<std::string> headers {}; // extra "Name: value" lines
    bool announce_length = true; // false: no Content-Length, the body ends with the connection
    // Non-zero: the body goes out two bytes at a time, one pair per this long, as a server that
    // holds its client on purpose sends it (the head goes out at once).
    std::chrono::milliseconds trickle {};
};

struct Request {
    std::string path;
    std::map<std::string, std::string> headers; // names lower-cased
};

class Server {
public:
    // `folder` is where the keys and certificates are made; failure() says why it is not up.
    explicit Server(std::filesystem::path folder);
    ~Server();
    Server(Server const&) = delete;
    Server& operator=(Server const&) = delete;

    std::string const& failure() const { return m_failure; }
    std::filesystem::path ca_file() const { return m_folder / "ca.pem"; }
    std::uint16_t port() const { return m_port; }
    std::string url(std::string_view path) const
    {
        return "https://127.0.0.1:" + std::to_string(m_port) + std::string(path);
    }

    void set(std::string path, Reply);
    std::vector<Request> requests() const;
    std::size_t count(std::string_view path) const;

private:
    void serve();
    void answer(int fd);

    std::filesystem::path m_folder;
    std::string m_failure;
    void* m_context = nullptr; // SSL_CTX
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping { false };
    mutable std::mutex m_mutex;
    std::map<std::string, Reply> m_replies;
    std::vector<Request> m_requests;
    std::thread m_thread;
};

// Runs a program to completion with a time limit; true when it exited 0.
bool run(std::vector<std::string> argv, std::string* output = nullptr,
    std::optional<std::filesystem::path> cwd = std::nullopt);

}
