#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A stand-in for the rollout service on loopback HTTPS. Its certificate is issued for the real
// host name by a certificate authority made when the service starts; clients reach it through
// libcurl's connect-to with that authority's file. Each request is handed to the case's script,
// and every request that arrived is kept for the case to look at.
class StandInRollout {
public:
    struct Request {
        std::string method;
        std::string path;
        std::map<std::string, std::vector<std::string>> headers; // names in lower case
        std::string body;

        std::string header(std::string const& name) const
        {
            auto it = headers.find(name);
            return it == headers.end() || it->second.empty() ? std::string() : it->second.front();
        }
    };

    struct Reply {
        std::string bytes; // written as they are: status line, headers, body
        std::chrono::milliseconds gap_after { 0 }; // a pause before the rest
        std::string rest = {};
        bool stall = false; // after writing, say nothing more until the service stops
    };

    using Script = std::function<Reply(Request const&)>;

    // `folder` receives the authority's certificate file.
    StandInRollout(std::string host, std::filesystem::path const& folder);
    ~StandInRollout();
    StandInRollout(StandInRollout const&) = delete;
    StandInRollout& operator=(StandInRollout const&) = delete;

    void set_script(Script);
    std::uint16_t port() const { return m_port; }
    std::filesystem::path const& ca_file() const { return m_ca_file; }
    std::string connect_to() const { return m_host + ":443:127.0.0.1:" + std::to_string(m_port); }

    std::vector<Request> requests();
    std::size_t request_count();

    // A whole HTTP/1.1 reply that closes the connection; Content-Length unless told otherwise.
    static std::string http(
        int status, std::vector<std::string> headers = {}, std::string body = {}, bool with_length = true);

    // Checks a `/machines/claim` body: the claim's signature under the key in its machine code,
    // over the claim message as the service rebuilds it. Answers the machine code when it holds.
    static std::optional<std::string> verified_claim(std::string const& body);

private:
    void serve(std::stop_token);
    void handle(int connection, std::stop_token const&);

    struct Tls;
    std::unique_ptr<Tls> m_tls;
    std::string m_host;
    std::filesystem::path m_ca_file;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::mutex m_mutex;
    Script m_script;
    std::vector<Request> m_requests;
    std::jthread m_thread;
};
