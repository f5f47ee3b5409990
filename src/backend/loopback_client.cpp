#include "backend/loopback_client.h"
#include "support/json.h"

#include "backend/texts.h"
#include "support/curl_url.h"
#include "support/unique_fd.h"
#include "support/utf8.h"

#include <curl/curl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <variant>

namespace backend {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Where a socket step failed and why; each request function maps it to its own texts.
enum class Step { Connect, SetTimeout, Write, Read };
// error holds an errno value, or ETIMEDOUT when the connect wait ran out; describe and is_time_out
// both read it.
struct SocketFailure {
    Step step;
    int error;
};

std::string describe(SocketFailure failure)
{
    char const* step = "";
    switch (failure.step) {
    case Step::Connect:
        step = "connect";
        break;
    case Step::SetTimeout:
        step = "setsockopt";
        break;
    case Step::Write:
        step = "send";
        break;
    case Step::Read:
        step = "recv";
        break;
    }
    return std::string(step) + " 127.0.0.1: " + std::strerror(failure.error);
}

// EAGAIN and EWOULDBLOCK are what a blocking send or recv reports when SO_SNDTIMEO or SO_RCVTIMEO
// runs out; ETIMEDOUT covers the bounded connect wait.
bool is_time_out(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT;
}

sockaddr_in loopback_address(std::uint16_t port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Connects without blocking longer than `limit`, then hands back a blocking socket.
std::variant<UniqueFd, SocketFailure> connect_loopback(std::uint16_t port, milliseconds limit)
{
    // Non-blocking so connect returns at once and the wait can be bounded by poll rather than by
    // the kernel's own connect timeout.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return SocketFailure { Step::Connect, errno };
    auto address = loopback_address(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS)
            return SocketFailure { Step::Connect, errno };
        // The socket turns writable when the connection attempt ends, whether it succeeded or
        // failed; an interrupted poll is retried.
        pollfd waiting { fd.get(), POLLOUT, 0 };
        int ready;
        do
            ready = ::poll(&waiting, 1, static_cast<int>(limit.count()));
        while (ready < 0 && errno == EINTR);
        if (ready < 0)
            return SocketFailure { Step::Connect, errno };
        if (ready == 0)
            return SocketFailure { Step::Connect, ETIMEDOUT };
        // Writability alone is not success: SO_ERROR holds the attempt's real result, for example
        // ECONNREFUSED when nothing listens on the port.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            return SocketFailure { Step::Connect, errno };
        if (error != 0)
            return SocketFailure { Step::Connect, error };
    }
    // Blocking again so later send and recv wait, bounded only by the timeouts that set_time_limit
    // applies.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return SocketFailure { Step::Connect, errno };
    return fd;
}

// A zero timeval means "wait forever" to the kernel, so the smallest limit is one millisecond.
bool set_time_limit(int fd, int option, milliseconds limit)
{
    // Worked example: 1500 ms gives tv_sec 1 and tv_usec 500000; 0 ms or a negative remainder
    // becomes 1 ms, so the call times out almost at once instead of blocking forever.
    auto const clamped = std::max(limit, milliseconds(1));
    timeval value {};
    value.tv_sec = static_cast<time_t>(clamped.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((clamped.count() % 1000) * 1000);
    return ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
}

std::optional<SocketFailure> send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a closed peer yield EPIPE instead of raising SIGPIPE; after a short
        // send only the bytes already sent are dropped and the loop sends the rest.
        auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return SocketFailure { Step::Write, errno };
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return std::nullopt;
}

// One read; 0 bytes means the peer closed.
std::variant<std::size_t, SocketFailure> receive_some(int fd, char* buffer, std::size_t size)
{
    for (;;) {
        // Only EINTR is retried; a receive timeout comes back as EAGAIN or EWOULDBLOCK in the
        // failure.
        auto got = ::recv(fd, buffer, size, 0);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            return SocketFailure { Step::Read, errno };
    }
}

std::string request_head(std::string_view method, std::string_view path, std::uint16_t port)
{
    std::string head;
    // Only the request line and Host header; each caller appends its own headers and the blank
    // line that ends the head.
    head.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
    head.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
    return head;
}

Error plain_failure(SocketFailure failure)
{
    // The timeout test comes first, so a connect that ran out of time gets the timed-out text and
    // ErrorCode::TimedOut; other connect errors get the connect text, all remaining failures the
    // I/O text with ErrorCode::Io.
    std::string_view text = texts::loopback_io_failed;
    if (is_time_out(failure.error))
        text = texts::loopback_timed_out;
    else if (failure.step == Step::Connect)
        text = texts::loopback_connect_failed;
    return Error::make(
        is_time_out(failure.error) ? ErrorCode::TimedOut : ErrorCode::Io, std::string(text), describe(failure));
}

Error exchange_failure(std::string_view text, std::string detail = {})
{
    return Error::make(ErrorCode::Failed, std::string(text), std::move(detail));
}

std::optional<std::uint16_t> parse_status_token(std::string_view token)
{
    // std::from_chars rejects a leading '+', so it is stripped here; the end check rejects
    // trailing characters such as "200x", and values above 65535 are refused before the narrowing
    // cast.
    if (!token.empty() && token.front() == '+')
        token.remove_prefix(1);
    if (token.empty())
        return std::nullopt;
    unsigned value = 0;
    auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (error != std::errc {} || end != token.data() + token.size() || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}

std::optional<ParsedReply> parse_http_reply(std::string_view reply)
{
    // Walk the whitespace-separated tokens: the protocol first, then the status.
    std::size_t offset = 0;
    // Each pass skips white space, marks the first non-space code point and stops at the next
    // white space, leaving offset there; a token that runs to the end stops at reply.size().
    // Example: "HTTP/1.1 200 OK" then a blank line and {} yields tokens "HTTP/1.1" and "200",
    // status 200, body {}.
    std::string_view tokens[2];
    for (auto& token : tokens) {
        std::size_t start = std::string_view::npos;
        while (offset < reply.size()) {
            std::size_t at = offset;
            // decode_next moves offset past one whole code point, so white space is judged on
            // decoded characters; at keeps where that code point began.
            bool space = support::utf8::is_white_space(support::utf8::decode_next(reply, offset));
            if (!space && start == std::string_view::npos)
                start = at;
            if (space && start != std::string_view::npos) {
                offset = at;
                break;
            }
        }
        // Fewer than two tokens, as in an empty or one-word reply, means there is no status line.
        if (start == std::string_view::npos)
            return std::nullopt;
        token = reply.substr(start, offset - start);
    }
    auto status = parse_status_token(tokens[1]);
    if (!status)
        return std::nullopt;
    ParsedReply parsed;
    parsed.status = *status;
    // The body starts after the first CRLF CRLF found anywhere in the reply; without one the body
    // stays empty.
    if (auto blank = reply.find("\r\n\r\n"); blank != std::string_view::npos)
        parsed.body = std::string(reply.substr(blank + 4));
    return parsed;
}

Result<HttpReply> local_http_request(std::uint16_t port, std::string_view method, std::string_view path,
    std::optional<std::string_view> bearer_key, LoopbackLimits const& limits)
{
    auto const deadline = Clock::now() + limits.overall;
    // Rounded up, so 0.4 ms left counts as 1 ms and is not yet too late; each socket step below
    // takes the smaller of its own limit and this remainder.
    auto remaining = [&] { return std::chrono::ceil<milliseconds>(deadline - Clock::now()); };
    auto too_late = [&] {
        return Error::make(ErrorCode::TimedOut, std::string(texts::loopback_timed_out), "overall deadline passed");
    };

    // The connect wait is at least 1 ms; with the default limits it is min(5000, about 15000) =
    // 5000 ms.
    auto connected = connect_loopback(port, std::min(limits.connect, std::max(remaining(), milliseconds(1))));
    if (auto* failure = std::get_if<SocketFailure>(&connected))
        return plain_failure(*failure);
    auto fd = std::move(std::get<UniqueFd>(connected));

    auto request = request_head(method, path, port);
    if (bearer_key)
        request.append("Authorization: Bearer ").append(*bearer_key).append("\r\n");
    request.append("Content-Length: 0\r\nConnection: close\r\n\r\n");
    // Checked after connecting, since the connect may have used up the overall time.
    if (remaining() <= milliseconds(0))
        return too_late();
    if (!set_time_limit(fd.get(), SO_SNDTIMEO, std::min(limits.write, remaining())))
        return plain_failure({ Step::SetTimeout, errno });
    if (auto failure = send_all(fd.get(), request))
        return plain_failure(*failure);

    std::string reply;
    char buffer[8192];
    // Reads until the peer closes, as the request asked for Connection: close and no
    // Content-Length is read; each round applies the shrinking remainder as SO_RCVTIMEO.
    for (;;) {
        if (remaining() <= milliseconds(0))
            return too_late();
        if (!set_time_limit(fd.get(), SO_RCVTIMEO, std::min(limits.read, remaining())))
            return plain_failure({ Step::SetTimeout, errno });
        auto got = receive_some(fd.get(), buffer, sizeof buffer);
        if (auto* failure = std::get_if<SocketFailure>(&got))
            return plain_failure(*failure);
        auto count = std::get<std::size_t>(got);
        if (count == 0)
            break;
        // Checked before appending, so reply never exceeds max_reply_bytes: with the default 4
        // MiB, a chunk that would make it 4 MiB plus one byte fails.
        if (reply.size() + count > limits.max_reply_bytes)
            return Error::make(ErrorCode::InvalidData, std::string(texts::loopback_reply_too_long),
                "reply longer than " + std::to_string(limits.max_reply_bytes) + " bytes");
        reply.append(buffer, count);
    }
    return read_http_reply(reply);
}

Result<HttpReply> read_http_reply(std::string_view reply)
{
    if (!support::utf8::is_valid(reply))
        return Error::make(ErrorCode::InvalidData, std::string(texts::loopback_reply_not_text), "reply is not UTF-8");
    auto parsed = parse_http_reply(reply);
    if (!parsed)
        return Error::make(ErrorCode::InvalidData, std::string(texts::reply_unparsable), "no status line");
    return HttpReply { parsed->status, std::move(parsed->body) };
}

Result<JsonReply> local_http_post(std::uint16_t port, std::string_view method, std::string_view path,
    std::optional<std::string_view> native_ticket, std::optional<nlohmann::json> const& body,
    JsonExchangeLimits const& limits)
{
    auto const deadline = Clock::now() + limits.overall;

    // Here the connect wait is limits.connect alone; the overall deadline bounds only the reading
    // loop.
    auto connected = connect_loopback(port, limits.connect);
    if (auto* failure = std::get_if<SocketFailure>(&connected))
        return exchange_failure(texts::exchange_no_answer, describe(*failure));
    auto fd = std::move(std::get<UniqueFd>(connected));

    std::string body_text;
    if (body) {
        // dump throws for a string that is not valid UTF-8; that becomes a request-invalid failure
        // rather than an escaping exception.
        try {
            // nlohmann keeps object members sorted by name, as the peer expects.
            body_text = body->dump();
        } catch (nlohmann::json::exception const& error) {
            return exchange_failure(texts::exchange_request_invalid, error.what());
        }
    }
    auto request = request_head(method, path, port);
    if (native_ticket)
        request.append("Authorization: Native ").append(*native_ticket).append("\r\n");
    request.append("Content-Type: application/json\r\n");
    // Content-Length is the byte count of the compact dump, 0 without a body; the body goes out in
    // a second send_all after the head.
    request.append("Content-Length: ").append(std::to_string(body_text.size())).append("\r\n");
    request.append("Connection: close\r\n\r\n");

    if (!set_time_limit(fd.get(), SO_SNDTIMEO, limits.socket_step))
        return exchange_failure(texts::exchange_connection_unusable, describe({ Step::SetTimeout, errno }));
    if (auto failure = send_all(fd.get(), request))
        return exchange_failure(texts::exchange_not_delivered, describe(*failure));
    if (auto failure = send_all(fd.get(), body_text))
        return exchange_failure(texts::exchange_not_delivered, describe(*failure));

    std::string reply;
    char buffer[2048];
    for (;;) {
        // Truncated toward zero, so 0.9 ms left already counts as too late here.
        auto remaining = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (remaining <= milliseconds(0))
            return exchange_failure(texts::exchange_too_late, "overall deadline passed");
        if (!set_time_limit(fd.get(), SO_RCVTIMEO, std::min(remaining, limits.socket_step)))
            return exchange_failure(texts::exchange_connection_unusable, describe({ Step::SetTimeout, errno }));
        auto got = receive_some(fd.get(), buffer, sizeof buffer);
        if (auto* failure = std::get_if<SocketFailure>(&got))
            return exchange_failure(texts::exchange_read_failed, describe(*failure));
        auto count = std::get<std::size_t>(got);
        if (count == 0)
            break;
        if (reply.size() + count > limits.max_reply_bytes)
            return exchange_failure(texts::exchange_too_long);
        reply.append(buffer, count);
    }
    return read_json_reply(reply);
}

Result<JsonReply> read_json_reply(std::string_view reply)
{
    if (!support::utf8::is_valid(reply))
        return exchange_failure(texts::exchange_reply_invalid, "reply is not UTF-8");
    auto parsed = parse_http_reply(reply);
    if (!parsed)
        return exchange_failure(texts::exchange_reply_invalid, "no status line");
    // Every 3xx is refused even with a JSON body; all other statuses, 4xx and 5xx included, go on
    // to JSON parsing.
    if (parsed->status >= 300 && parsed->status <= 399)
        return exchange_failure(texts::exchange_redirect_refused);
    auto json = support::parse_json_bounded(parsed->body);
    if (!json)
        return exchange_failure(texts::exchange_reply_invalid, "body is not JSON, or nested too deep");
    return JsonReply { parsed->status, json.release_value() };
}

Result<std::uint16_t> probe_loopback_port(std::uint16_t port)
{
    // Blocking and never connected: only bind decides whether the port is free.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Reads errno when called, so each use must follow its failing call directly.
    auto failure = [](char const* call) {
        return Error::make(ErrorCode::Io, std::string(texts::port_unavailable),
            std::string(call) + " 127.0.0.1: " + std::strerror(errno));
    };
    if (!fd)
        return failure("socket");
    // Without this, the TIME_WAIT connections that a stopped server leaves behind would make its
    // own port look taken; a socket that listens on the port still makes the bind fail.
    int reuse = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0)
        return failure("setsockopt");
    auto address = loopback_address(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0)
        return failure("bind");
    sockaddr_in bound {};
    socklen_t length = sizeof bound;
    // For port 0 the kernel chose a free port at bind, and getsockname reports it; the socket
    // closes when fd leaves scope.
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return failure("getsockname");
    return static_cast<std::uint16_t>(ntohs(bound.sin_port));
}

bool is_loopback_port_url(std::string_view url, std::uint16_t port)
{
    support::CurlUrl handle(curl_url());
    if (!handle)
        return false;
    // Copied into a std::string for a NUL-terminated c_str, which a string_view does not
    // guarantee.
    std::string text(url);
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return false;
    auto part = [&](CURLUPart which) { return support::url_part(handle.get(), which); };
    if (part(CURLUPART_SCHEME) != "http" || part(CURLUPART_HOST) != "127.0.0.1")
        return false;
    auto user = part(CURLUPART_USER);
    // An empty user name is tolerated, but any password, even an empty one, refuses the URL.
    if ((user && !user->empty()) || part(CURLUPART_PASSWORD))
        return false;
    // Without CURLU_DEFAULT_PORT only a port written in the URL is reported.
    auto written_port = part(CURLUPART_PORT);
    return written_port && *written_port == std::to_string(port);
}

}
