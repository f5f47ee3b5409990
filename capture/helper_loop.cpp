#include "capture/helper_loop.h"

#include "capture/input_request.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace capture {

namespace {

// Reads what is available. An empty chunk is the end of input; none means try again.
std::optional<std::string> read_chunk(int fd, bool& failed)
{
    char buffer[64 * 1024];
    auto const count = ::read(fd, buffer, sizeof buffer);
    if (count < 0) {
        if (errno == EINTR || errno == EAGAIN)
            return std::nullopt;
        failed = true;
        return std::nullopt;
    }
    return std::string(buffer, static_cast<std::size_t>(count));
}

bool is_readable_now(int fd)
{
    pollfd entry { fd, POLLIN, 0 };
    while (true) {
        int const ready = ::poll(&entry, 1, 0);
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0;
    }
}

Outcome read_input(Session& session, int input_fd)
{
    bool failed = false;
    auto const chunk = read_chunk(input_fd, failed);
    if (failed)
        return Outcome::fail();
    if (!chunk)
        return Outcome::go_on();
    return session.on_chunk(*chunk);
}

Outcome run_capture(Session& session, Screen& screen, int input_fd, std::size_t png_limit)
{
    auto const png = shoot_frame(screen, session.capture_job(), png_limit);
    // The screenshot ran on this thread, so input that arrived meanwhile is still unread: hand it
    // over now, while the capture is still in progress.
    while (is_readable_now(input_fd)) {
        auto const outcome = read_input(session, input_fd);
        if (outcome.is_end())
            return outcome;
    }
    return session.finish_capture(png);
}

}

int run_share(Session& session, Screen& screen, Picker& picker, int input_fd, std::size_t png_limit)
{
    auto const displays = screen.displays();
    if (displays.empty() || !picker.present(displays))
        return 1;
    bool picking = true;

    while (true) {
        if (picking) {
            if (auto const answer = picker.handle_events()) {
                picking = false;
                picker.dismiss();
                if (answer->kind == PickerAnswer::Kind::Cancelled)
                    return 0;
                if (answer->kind == PickerAnswer::Kind::Failed)
                    return 1;
                auto const outcome = session.on_selection(answer->display);
                if (outcome.is_end())
                    return outcome.status();
                continue;
            }
        }

        pollfd fds[2] = { { input_fd, POLLIN, 0 }, { picking ? picker.event_fd() : -1, POLLIN, 0 } };
        int const ready = ::poll(fds, picking ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        if (fds[0].revents == 0)
            continue;
        auto outcome = read_input(session, input_fd);
        if (!outcome.is_end() && session.is_capturing())
            outcome = run_capture(session, screen, input_fd, png_limit);
        if (outcome.is_end())
            return outcome.status();
    }
}

int run_self_test(Output& output)
{
    Rect const bounds { -1920, -48, 1920, 1080 };
    auto const point = map_click(bounds, ClickRequest { 5000, 2500 });
    if (!bounds.contains(point.x, point.y) || !(point == Point { -960, 222 }))
        return 1;
    // Red 0.2, green 0.4, blue 0.7 as 8-bit components.
    auto const image = RgbImage::filled(32, 24, 51, 102, 179);
    auto const png = encode_frame_png(image.view());
    if (!png)
        return 1;
    return write_frame(output, *png) ? 0 : 1;
}

}
