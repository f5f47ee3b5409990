/*
 * PortSquatter listens on a given loopback port and serves on its own thread. For each connection
 * it accepts, it reads until the end of the request head, the peer's close or a stop. It then
 * records what it read, sends a fixed 200 reply with "{}" and closes the connection. requests()
 * returns a copy of the recorded heads under the mutex. The destructor asks the thread to stop and
 * joins it before closing the listener.
 */
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

// A stranger that listens on a given loopback port and answers every request with 200 and an
// empty JSON object, keeping the head of each request it read.
class PortSquatter {
public:
    explicit PortSquatter(std::uint16_t port)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int reuse = 1;
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        // If any setup step fails, the process aborts, because the squatter is useless without a
        // listening socket.
        if (m_listener < 0 || ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0
            || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(m_listener, 16) != 0)
            std::abort();
        // The thread starts only once the listener is bound and listening, so serve never polls an
        // unready socket.
        m_thread = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    ~PortSquatter()
    {
        // readable checks the stop token between polls of 20 ms, so the join returns within about
        // one poll step.
        m_thread.request_stop();
        m_thread.join();
        ::close(m_listener);
    }
    PortSquatter(PortSquatter const&) = delete;
    PortSquatter& operator=(PortSquatter const&) = delete;

    std::vector<std::string> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    // Returns true as soon as poll reports any event, which includes hang-up and error as well as
    // data. It returns false only once a stop is requested.
    static bool readable(int fd, std::stop_token const& stop)
    {
        while (!stop.stop_requested()) {
            pollfd waiting { fd, POLLIN, 0 };
            if (::poll(&waiting, 1, 20) > 0)
                return true;
        }
        return false;
    }

    void serve(std::stop_token stop)
    {
        while (readable(m_listener, stop)) {
            int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept is skipped, and the loop goes back to waiting on the listener.
            if (connection < 0)
                continue;
            std::string head;
            char buffer[4096];
            // Reading stops at the first "\r\n\r\n", at the peer's close or error, or on a stop.
            // Bytes past the head in the same recv are kept, and a head that is empty or partial
            // is still recorded.
            while (head.find("\r\n\r\n") == std::string::npos && readable(connection, stop)) {
                auto got = ::recv(connection, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                head.append(buffer, static_cast<std::size_t>(got));
            }
            {
                std::lock_guard lock(m_mutex);
                m_requests.push_back(head);
            }
            // Content-Length 2 matches the two bytes of "{}".
            std::string const reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                                      "Connection: close\r\n\r\n{}";
            (void)::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(connection);
        }
    }

    int m_listener = -1;
    // mutable lets the const requests() lock the mutex.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::jthread m_thread;
};
