/*
 * A small HTTP/1.1 server and client that use only the loopback interface. serve_forever accepts
 * each connection on a detached thread, where serve_connection reads one request with
 * read_request, passes it to the handler, and writes the response that format_response builds (or
 * the response's raw bytes). It then half-closes and drains the socket before closing it. Requests
 * are parsed into HttpRequest, whose helpers look up headers, query parameters and cookies.
 * loopback_get is the client side: one GET, read until the peer closes, split into status and
 * body.
 */
#include "runtime/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace runtime {

namespace {

// Caps on request head and body; a request over either is dropped without an answer. The head
// check runs before each read, so up to one chunk beyond it may be buffered first.
constexpr size_t max_head_bytes = 64 * 1024;
constexpr size_t max_body_bytes = 1024 * 1024;

bool equals_ignoring_case(std::string const& a, std::string const& b)
{
    // The four-iterator std::equal also compares lengths, so names of different lengths never
    // match.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
        [](char x, char y) { return std::tolower((unsigned char)x) == std::tolower((unsigned char)y); });
}

std::string trim(std::string const& text)
{
    // Strips spaces and tabs at both ends; text that is all blank gives an empty string.
    auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

char const* reason_phrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        // Any other status still gets a word, because the status line needs a reason phrase.
        return "Status";
    }
}

bool send_all(int fd, std::string const& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the loop retries interrupted and
        // partial sends and gives false once the peer stops taking bytes.
        ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

// Reads until the head is complete and the body has Content-Length bytes; none on any fault.
std::optional<HttpRequest> read_request(int fd)
{
    std::string data;
    size_t head_end = std::string::npos;
    char chunk[8192];
    // The whole head must arrive before parsing; bytes read past the blank line are the body's
    // start and stay in data.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > max_head_bytes)
            return std::nullopt;
        ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return std::nullopt;
        data.append(chunk, static_cast<size_t>(got));
    }
    HttpRequest request;
    std::string head = data.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    auto first_space = request_line.find(' ');
    auto second_space = request_line.find(' ', first_space + 1);
    // The request line needs two spaces to split method, target and version; the version itself is
    // not examined.
    if (first_space == std::string::npos || second_space == std::string::npos)
        return std::nullopt;
    request.method = request_line.substr(0, first_space);
    request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
    auto question = request.target.find('?');
    // substr with npos takes the whole target, so a target without '?' is all path and the query
    // stays empty.
    request.path = request.target.substr(0, question);
    if (question != std::string::npos)
        request.query = request.target.substr(question + 1);
    // Header lines start after the request line's CRLF; a head holding only a request line has no
    // headers.
    size_t position = line_end == std::string::npos ? head.size() : line_end + 2;
    while (position < head.size()) {
        size_t end = head.find("\r\n", position);
        if (end == std::string::npos)
            end = head.size();
        std::string line = head.substr(position, end - position);
        position = end + 2;
        auto colon = line.find(':');
        // Lines without a colon are skipped rather than failing the request.
        if (colon == std::string::npos)
            continue;
        request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    size_t length = 0;
    if (auto value = request.header("Content-Length")) {
        try {
            // A Content-Length that stoul cannot read drops the request, as does one above
            // max_body_bytes below.
            length = std::stoul(*value);
        } catch (...) {
            return std::nullopt;
        }
    }
    if (length > max_body_bytes)
        return std::nullopt;
    request.body = data.substr(head_end + 4);
    // Reads until the declared length is in hand; a peer that closes or times out early drops the
    // request.
    while (request.body.size() < length) {
        ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return std::nullopt;
        request.body.append(chunk, static_cast<size_t>(got));
    }
    // Cuts anything sent beyond Content-Length; each connection serves only one request, so those
    // bytes are discarded.
    request.body.resize(length);
    return request;
}

std::string format_response(HttpResponse const& response)
{
    // Content-Length comes from the body and Connection: close is always added, so handlers set
    // neither; an empty content_type leaves out the Content-Type header.
    std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
    if (!response.content_type.empty())
        text += "Content-Type: " + response.content_type + "\r\n";
    for (auto const& [name, value] : response.headers)
        text += name + ": " + value + "\r\n";
    text += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    text += "Connection: close\r\n\r\n";
    return text + response.body;
}

void serve_connection(int fd, std::function<HttpResponse(HttpRequest const&)> const& handler)
{
    // Ten-second send and receive limits stop a stalled peer from holding the thread indefinitely;
    // a timeout shows up as a failed recv or send.
    timeval limit { .tv_sec = 10, .tv_usec = 0 };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (auto request = read_request(fd)) {
        HttpResponse response = handler(*request);
        // A hang response parks this thread for good with the socket open, so the peer gets
        // neither an answer nor a close.
        if (response.hang) {
            while (true)
                pause();
        }
        if (!response.silent)
            send_all(fd, response.raw ? *response.raw : format_response(response));
    }
    // Half-closing the write side tells the peer the response is over while this side can still
    // read.
    shutdown(fd, SHUT_WR);
    // Let the peer read everything before the close can turn into a reset.
    char sink[512];
    pollfd pfd { .fd = fd, .events = POLLIN, .revents = 0 };
    // Ends when the peer closes, a read fails, or a second passes with nothing to read.
    while (poll(&pfd, 1, 1000) > 0 && recv(fd, sink, sizeof sink, 0) > 0) { }
    close(fd);
}

}

std::optional<std::string> HttpRequest::header(std::string const& name) const
{
    // Headers are searched in arrival order, so a repeated header gives its first value.
    for (auto const& [key, value] : headers)
        if (equals_ignoring_case(key, name))
            return value;
    return std::nullopt;
}

std::optional<std::string> HttpRequest::query_param(std::string const& name) const
{
    size_t position = 0;
    // The loop runs while position <= size, so an empty last piece is checked too. For query
    // "a=1&b", "a" gives "1", "b" gives an empty string (no '='), and "c" gives none.
    while (position <= query.size()) {
        size_t end = query.find('&', position);
        if (end == std::string::npos)
            end = query.size();
        std::string pair = query.substr(position, end - position);
        auto equals = pair.find('=');
        if (pair.substr(0, equals) == name)
            return equals == std::string::npos ? std::string() : pair.substr(equals + 1);
        position = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> HttpRequest::cookie(std::string const& name) const
{
    auto header_value = header("Cookie");
    if (!header_value)
        return std::nullopt;
    size_t position = 0;
    // Pieces are split on ';' and trimmed, pieces without '=' are skipped, and the value is
    // returned as sent. For "a=1; b=2", cookie("b") trims " b=2" and returns "2".
    while (position < header_value->size()) {
        size_t end = header_value->find(';', position);
        if (end == std::string::npos)
            end = header_value->size();
        std::string pair = trim(header_value->substr(position, end - position));
        auto equals = pair.find('=');
        if (equals != std::string::npos && pair.substr(0, equals) == name)
            return pair.substr(equals + 1);
        position = end + 1;
    }
    return std::nullopt;
}

HttpResponse HttpResponse::json(int status, Json const& body)
{
    HttpResponse response;
    response.status = status;
    // content_type keeps the struct default, application/json.
    response.body = dump_compact(body);
    return response;
}

HttpResponse HttpResponse::html(int status, std::string body)
{
    HttpResponse response;
    response.status = status;
    response.content_type = "text/html; charset=utf-8";
    response.body = std::move(body);
    return response;
}

HttpResponse HttpResponse::redirect(std::string const& location)
{
    HttpResponse response;
    response.status = 302;
    // Clearing the default JSON type means the empty-bodied 302 carries no Content-Type header.
    response.content_type.clear();
    response.headers.emplace_back("Location", location);
    return response;
}

int open_loopback_listener(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int yes = 1;
    // SO_REUSEADDR lets the port be bound again while earlier connections linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0) {
        // errno is saved across close so the caller sees why bind or listen failed.
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

void serve_forever(int listener, std::function<HttpResponse(HttpRequest const&)> handler)
{
    while (true) {
        // Failed accepts are retried at once; the handler is copied into each thread and may run
        // on several threads at the same time.
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::thread([fd, handler] { serve_connection(fd, handler); }).detach();
    }
}

std::optional<std::pair<int, std::string>> loopback_get(uint16_t port, std::string const& target, int timeout_ms)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    // The timeout splits into seconds and microseconds, so 2500 ms becomes 2 s and 500000 µs; it
    // bounds each send and receive, not the whole exchange.
    timeval limit { .tv_sec = timeout_ms / 1000, .tv_usec = (timeout_ms % 1000) * 1000 };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    bool sent = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && send_all(fd,
            "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
                + "\r\nAccept: application/json\r\nConnection: close\r\n\r\n");
    char chunk[8192];
    // Reads until the server closes, as Connection: close asks; an error or timeout ends the read
    // with whatever has arrived.
    while (sent) {
        ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        reply.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    auto head_end = reply.find("\r\n\r\n");
    // The reply must start with "HTTP/1." and contain a blank line; the status is the three
    // characters after "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives 404. The body is everything
    // after the head, taken as is.
    if (!sent || head_end == std::string::npos || reply.rfind("HTTP/1.", 0) != 0 || reply.size() < 12)
        return std::nullopt;
    int status = std::atoi(reply.substr(9, 3).c_str());
    return std::make_pair(status, reply.substr(head_end + 4));
}

}
