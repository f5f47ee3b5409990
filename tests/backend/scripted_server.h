/*
 * Runs a single-connection loopback peer for tests. The constructor binds a listening socket on a
 * kernel-chosen loopback port and starts a thread. That thread accepts one connection and collects
 * the request until its head and Content-Length body are complete. It then publishes the request
 * under the mutex and plays the script. request() blocks on the condition variable until that
 * publication or ten seconds. The destructor requests a stop, which the accept and read waits
 * check every 20 ms, joins the thread and only then closes the listener, so the thread is done
 * with it first.
 */
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

// A loopback peer that plays one scripted answer to one connection: it reads the request
// (head and Content-Length body), then writes the chunks with `gap` between them and closes,
// or holds the connection open without a word until it is destroyed.
class ScriptedServer {
public:
    struct Script {
        std::vector<std::string> chunks;
        std::chrono::milliseconds gap { 0 };
        bool close_after = true;
        bool repeat_last = false; // keep sending the last chunk until the peer goes away
    };

    explicit ScriptedServer(Script script)
        : m_script(std::move(script))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The address is zeroed, so port 0 asks the kernel for a free port; getsockname below
        // reads the chosen one back into m_port.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Any failure aborts the whole process at once instead of leaving a server without a
        // usable port.
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(m_listener, 4) != 0)
            std::abort();
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        // The thread starts last, once m_script, m_listener and m_port are all set for serve() to
        // read.
        m_thread = std::jthread([this](std::stop_token stop) { serve(stop); });
    }

    // replying sends one chunk and closes; silent has no chunks and close_after false, so it reads
    // the request and then holds the connection open until destroyed.
    static ScriptedServer replying(std::string reply) { return ScriptedServer(Script { { std::move(reply) } }); }
    static ScriptedServer silent() { return ScriptedServer(Script { {}, {}, false }); }

    ~ScriptedServer()
    {
        m_thread.request_stop();
        m_thread.join();
        ::close(m_listener);
    }

    std::uint16_t port() const { return m_port; }

    // The bytes of the request, once read (waits up to 10 s).
    std::string request()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_request.has_value(); });
        return m_request.value_or("<no request>");
    }

private:
    // The thread captures `this`, so the object must never move; the factories return prvalues,
    // which C++17 constructs in place without a move.
    ScriptedServer(ScriptedServer&&) = delete;

    // Waits for `fd` to become readable while no stop is requested.
    static bool wait_readable(int fd, std::stop_token const& stop)
    {
        while (!stop.stop_requested()) {
            pollfd waiting { fd, POLLIN, 0 };
            // The 20 ms timeout bounds how long a stop request can go unnoticed while nothing
            // arrives.
            if (::poll(&waiting, 1, 20) > 0)
                return true;
        }
        return false;
    }

    void serve(std::stop_token stop)
    {
        if (!wait_readable(m_listener, stop))
            return;
        int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            return;
        std::string received;
        char buffer[4096];
        for (;;) {
            // With "Content-Length: 5" in the head, reading ends once size >= head_end + 4 + 5;
            // `field < head_end` ignores the same text appearing inside the body.
            auto head_end = received.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                std::size_t body_length = 0;
                auto field = received.find("Content-Length: ");
                if (field != std::string::npos && field < head_end)
                    body_length = std::stoul(received.substr(field + 16));
                if (received.size() >= head_end + 4 + body_length)
                    break;
            }
            // A stop or the peer closing also ends reading, and whatever arrived so far is still
            // published.
            if (!wait_readable(connection, stop))
                break;
            auto got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            received.append(buffer, static_cast<std::size_t>(got));
        }
        {
            std::lock_guard lock(m_mutex);
            m_request = received;
        }
        m_changed.notify_all();

        // The gap is slept only between chunks, never before the first, and a stop is checked
        // before each chunk.
        for (std::size_t i = 0; i < m_script.chunks.size() && !stop.stop_requested(); ++i) {
            if (i > 0)
                std::this_thread::sleep_for(m_script.gap);
            auto const& chunk = m_script.chunks[i];
            ::send(connection, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        }
        while (m_script.repeat_last && !m_script.chunks.empty() && !stop.stop_requested()) {
            auto const& chunk = m_script.chunks.back();
            // Once the peer is gone, send fails (MSG_NOSIGNAL turns that into an error instead of
            // SIGPIPE) and the repetition stops.
            if (::send(connection, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0)
                break;
        }
        // Holding the connection open lets a test time out against a peer that never answers.
        if (!m_script.close_after) {
            while (!stop.stop_requested())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::close(connection);
    }

    Script m_script;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<std::string> m_request;
    std::jthread m_thread;
};
