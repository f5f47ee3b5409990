#include "support/common_texts.h"
#include "support/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace support {

namespace {

using Clock = std::chrono::steady_clock;

Error exchange_error(std::string const& what, int error_number)
{
    return Error::make(
        ErrorCode::Io, std::string(texts::program_exchange_failed), what + ": " + std::strerror(error_number));
}

// Blocks SIGPIPE on this thread while it writes to the child, so a child that stops reading
// gives EPIPE even where the process has not ignored SIGPIPE; a SIGPIPE raised meanwhile is
// consumed before the mask is restored.
class SigpipeBlocker {
public:
    SigpipeBlocker()
    {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_only, &m_previous);
    }
    ~SigpipeBlocker()
    {
        if (!sigismember(&m_previous, SIGPIPE)) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE)) {
                sigset_t pipe_only;
                sigemptyset(&pipe_only);
                sigaddset(&pipe_only, SIGPIPE);
                timespec zero {};
                sigtimedwait(&pipe_only, nullptr, &zero);
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    SigpipeBlocker(SigpipeBlocker const&) = delete;
    SigpipeBlocker& operator=(SigpipeBlocker const&) = delete;

private:
    sigset_t m_previous;
};

Result<void> make_non_blocking(UniqueFd const& fd)
{
    if (!fd.is_valid())
        return {};
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0)
        return exchange_error("fcntl O_NONBLOCK", errno);
    return {};
}

// Reads what is available now, and never more than `room` bytes; closes `fd` at end of stream.
// Answers false when the stream went past `room`.
Result<bool> drain(UniqueFd& fd, std::string& into, std::size_t room)
{
    char buffer[65536];
    while (fd.is_valid()) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            if (static_cast<size_t>(n) > room)
                return false;
            room -= static_cast<size_t>(n);
            into.append(buffer, static_cast<size_t>(n));
        } else if (n == 0) {
            fd.reset();
        } else if (errno == EAGAIN) {
            break;
        } else if (errno != EINTR) {
            return exchange_error("read from child", errno);
        }
    }
    return true;
}

// Writes what the pipe takes now; closes `fd` when everything is written or the child stopped
// reading (what it did not read is dropped).
void feed(UniqueFd& fd, std::string_view& rest)
{
    while (fd.is_valid() && !rest.empty()) {
        ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n > 0)
            rest.remove_prefix(static_cast<size_t>(n));
        else if (n < 0 && errno == EAGAIN)
            return;
        else if (n < 0 && errno == EINTR)
            continue;
        else
            fd.reset();
    }
    fd.reset();
}

// Readable once the child has ended; invalid where the kernel offers no pidfd.
UniqueFd open_pidfd(pid_t pid)
{
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return UniqueFd(fd < 0 ? -1 : static_cast<int>(fd));
}

}

Result<RunOutput> run_to_completion(SpawnOptions options, std::optional<std::string> stdin_bytes,
    std::chrono::milliseconds time_limit, std::size_t output_limit)
{
    auto const deadline = Clock::now() + time_limit;
    options.stdin_spec = stdin_bytes ? StdioMode::Pipe : StdioMode::Null;
    options.stdout_spec = StdioMode::Pipe;
    options.stderr_spec = StdioMode::Pipe;
    options.group = ProcessGroup::Own;

    SigpipeBlocker sigpipe_blocker;
    auto child = TRY(Child::spawn(std::move(options)));
    auto in = child.take_stdin();
    auto out = child.take_stdout();
    auto err = child.take_stderr();
    TRY(make_non_blocking(in));
    TRY(make_non_blocking(out));
    TRY(make_non_blocking(err));
    auto pidfd = open_pidfd(child.pid()); // pidfd descriptors are close-on-exec by default

    std::string_view rest_of_input = stdin_bytes ? std::string_view(*stdin_bytes) : std::string_view();
    RunOutput output;
    // Both streams share the limit; past it the child is ended rather than read on.
    auto drain_both = [&]() -> Result<bool> {
        auto room = [&] { return output_limit - std::min(output_limit, output.out.size() + output.err.size()); };
        if (!TRY(drain(out, output.out, room())))
            return false;
        return drain(err, output.err, room());
    };
    auto too_large = [&] {
        (void)child.kill(SIGKILL);
        (void)child.wait();
        return Error::make(ErrorCode::InvalidData, std::string(texts::program_output_too_large),
            "child " + std::to_string(child.pid()) + " wrote more than " + std::to_string(output_limit) + " bytes");
    };
    std::optional<ExitStatus> status;
    while (!status) {
        auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0) {
            (void)child.kill(SIGKILL);
            (void)child.wait();
            return Error::make(ErrorCode::TimedOut, std::string(texts::program_timed_out),
                "child " + std::to_string(child.pid()) + " still running after " + std::to_string(time_limit.count())
                    + " ms");
        }

        pollfd fds[4];
        nfds_t count = 0;
        auto watch = [&](UniqueFd const& fd, short events) {
            if (fd.is_valid())
                fds[count++] = pollfd { fd.get(), events, 0 };
        };
        watch(in, POLLOUT);
        watch(out, POLLIN);
        watch(err, POLLIN);
        watch(pidfd, POLLIN);
        // Without a pidfd the exit is noticed by asking every few milliseconds.
        int timeout = static_cast<int>(std::min<long long>(remaining.count(), pidfd.is_valid() ? 60'000 : 10));
        if (::poll(fds, count, timeout) < 0 && errno != EINTR)
            return exchange_error("poll", errno);

        if (in.is_valid())
            feed(in, rest_of_input);
        if (!TRY(drain_both()))
            return too_large();
        status = TRY(child.try_wait());
    }
    // What the child wrote before it ended is already in the pipes.
    if (!TRY(drain_both()))
        return too_large();
    output.status = *status;
    return output;
}

}
