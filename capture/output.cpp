#include "capture/output.h"

#include "support/fd_io.h"

#include <climits>
#include <fcntl.h>
#include <unistd.h>

namespace capture {

bool FdOutput::write_all(std::string_view bytes)
{
    return !support::write_all(m_fd, bytes).is_error();
}

void make_pipe_hold(int fd, std::size_t bytes)
{
    int const current = ::fcntl(fd, F_GETPIPE_SZ);
    if (current < 0 || static_cast<std::size_t>(current) >= bytes || bytes > INT_MAX)
        return;
    // Refused above the system's limit for unprivileged processes; the pipe then stays as it is.
    (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes));
}

bool write_frame(Output& output, std::string_view png)
{
    auto const length = static_cast<std::uint32_t>(png.size());
    char const prefix[4] = {
        static_cast<char>(length >> 24),
        static_cast<char>(length >> 16),
        static_cast<char>(length >> 8),
        static_cast<char>(length),
    };
    return output.write_all({ prefix, sizeof prefix }) && output.write_all(png);
}

bool send_status(Output& output, char status)
{
    return output.write_all({ &status, 1 });
}

}
