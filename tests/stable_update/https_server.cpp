/*
 * A loopback HTTPS server for tests. The constructor makes a CA and a server certificate with the
 * openssl tool, loads them into an SSL_CTX, listens on a kernel-chosen loopback port and only then
 * starts the serving thread. That thread takes one connection at a time; answer() reads the
 * request head, records it and replies from the table that set() fills. m_mutex guards that table
 * and the request log, which both the test thread and the serving thread use. If any setup step
 * fails, m_failure says which one and no thread is started.
 */
#include "stable_update/https_server.h"

#include "support/process.h"
#include "support/sigpipe_blocked.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>

namespace test_https {

// True only when the program started, finished within 120 s and exited 0. Each call replaces
// *output with stdout followed by stderr.
bool run(std::vector<std::string> argv, std::string* output, std::optional<std::filesystem::path> cwd)
{
    auto ran = support::run_to_completion(
        { .argv = std::move(argv), .working_directory = cwd }, std::nullopt, std::chrono::seconds(120));
    if (ran.is_error())
        return false;
    if (output)
        *output = ran.value().out + ran.value().err;
    return ran.value().status.code == 0;
}

Server::Server(std::filesystem::path folder)
    : m_folder(std::move(folder))
{
    auto f = [&](char const* name) { return (m_folder / name).string(); };
    std::ofstream(m_folder / "server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n";
    std::string log;
    // Three steps: a self-signed CA, then the server key and request, then the CA signs the
    // request. && stops at the first failure, and because run overwrites log, the message carries
    // the failing step's output.
    bool made = run({ "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-days", "2", "-subj", "/CN=Parvel Test CA", "-keyout", f("ca.key"), "-out", f("ca.pem") },
                    &log)
        && run({ "openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                   "/CN=127.0.0.1", "-keyout", f("server.key"), "-out", f("server.csr") },
            &log)
        && run({ "openssl", "x509", "-req", "-in", f("server.csr"), "-CA", f("ca.pem"), "-CAkey", f("ca.key"),
                   "-CAcreateserial", "-days", "2", "-extfile", f("server.ext"), "-out", f("server.pem") },
            &log);
    if (!made) {
        m_failure = "openssl could not make the test certificates: " + log;
        return;
    }
    // Stored before the checks so the destructor frees it even when loading the certificate or key
    // fails.
    auto* context = SSL_CTX_new(TLS_server_method());
    m_context = context;
    if (!context || SSL_CTX_use_certificate_chain_file(context, f("server.pem").c_str()) != 1
        || SSL_CTX_use_PrivateKey_file(context, f("server.key").c_str(), SSL_FILETYPE_PEM) != 1) {
        m_failure = "TLS context";
        return;
    }
    // The zeroed address asks for port 0, so the kernel picks a free port; getsockname reads the
    // chosen one back into address.
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(m_listener, 16) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        m_failure = "listen";
        return;
    }
    m_port = ntohs(address.sin_port);
    // SIGPIPE is blocked on this thread so a write to a client that has gone away returns an error
    // instead of ending the test process.
    m_thread = std::thread([this] {
        test_support::block_sigpipe_in_this_thread();
        serve();
    });
}

// serve() polls with a 50 ms timeout, so it sees m_stopping after the answer in progress plus up
// to 50 ms. Joining comes before closing the listener so the thread never polls a closed
// descriptor.
Server::~Server()
{
    m_stopping = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_listener >= 0)
        ::close(m_listener);
    SSL_CTX_free(static_cast<SSL_CTX*>(m_context));
}

// Replaces any reply already set for the path; requests that arrive later get the new one.
void Server::set(std::string path, Reply reply)
{
    std::lock_guard lock(m_mutex);
    m_replies[std::move(path)] = std::move(reply);
}

std::vector<Request> Server::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::size_t Server::count(std::string_view path) const
{
    std::lock_guard lock(m_mutex);
    return std::count_if(m_requests.begin(), m_requests.end(), [&](Request const& r) { return r.path == path; });
}

void Server::serve()
{
    // Connections are served one after another on this thread, so a trickled reply holds up every
    // other client.
    while (!m_stopping) {
        pollfd wait { m_listener, POLLIN, 0 };
        if (::poll(&wait, 1, 50) <= 0)
            continue;
        int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // A 10 s receive and send limit makes a silent or stuck client fail its SSL reads and
        // writes rather than block the loop.
        timeval limit { 10, 0 };
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        answer(fd);
        ::close(fd);
    }
}

void Server::answer(int fd)
{
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(m_context));
    SSL_set_fd(ssl, fd);
    // A failed handshake is dropped without being recorded as a request.
    if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return;
    }
    std::string head;
    char buffer[4096];
    // Reads until the blank line that ends the head, or 64 KiB; any request body is ignored.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        int got = SSL_read(ssl, buffer, sizeof buffer);
        if (got <= 0)
            break;
        head.append(buffer, got);
    }
    Request request;
    // Example: "GET /latest.json HTTP/1.1" has spaces at 3 and 16, so the path is substr(4, 12),
    // "/latest.json".
    auto line_end = head.find("\r\n");
    auto first = head.substr(0, line_end);
    auto space = first.find(' ');
    request.path = first.substr(space + 1, first.find(' ', space + 1) - space - 1);
    // Stops at the empty line or a missing CRLF. Names are lower-cased and leading spaces are
    // trimmed from values; a repeated header keeps its last value.
    for (auto at = line_end + 2; at < head.size();) {
        auto end = head.find("\r\n", at);
        if (end == std::string::npos || end == at)
            break;
        auto line = head.substr(at, end - at);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            auto name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            auto value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            request.headers[name] = value;
        }
        at = end + 2;
    }
    // Paths never set get 404 "not here", and they are still recorded.
    Reply reply { .status = 404, .body = "not here" };
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
        if (auto found = m_replies.find(request.path); found != m_replies.end())
            reply = found->second;
    }
    // One request per connection, so Connection: close is always sent.
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Reply\r\nConnection: close\r\n";
    if (reply.announce_length && reply.status != 204)
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    for (auto const& header : reply.headers)
        out += header + "\r\n";
    out += "\r\n";
    // Writes in pieces of at most 1 MiB because SSL_write takes an int length. It returns false on
    // the first failed write.
    auto send = [&](std::string_view bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            int wrote = SSL_write(
                ssl, bytes.data() + sent, static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1 << 20)));
            if (wrote <= 0)
                return false;
            sent += static_cast<std::size_t>(wrote);
        }
        return true;
    };
    // Without trickle, the head and body go in one send, and a 204 drops the body. With trickle,
    // the body goes two bytes per send; a 10-byte body at 500 ms takes five sends, about 2.5 s,
    // and stops early on a failed write or on shutdown.
    if (reply.trickle.count() == 0) {
        if (reply.status != 204)
            out += reply.body;
        send(out);
    } else if (send(out)) {
        std::string_view body = reply.body;
        for (std::size_t at = 0; at < body.size() && !m_stopping; at += 2) {
            if (!send(body.substr(at, 2)))
                break;
            std::this_thread::sleep_for(reply.trickle);
        }
    }
    // Sends close_notify before the SSL object is freed; serve() then closes the socket.
    SSL_shutdown(ssl);
    SSL_free(ssl);
}

}
