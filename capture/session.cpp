#include "capture/session.h"

#include "capture/input_request.h"
#include "support/result.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace capture {

Session::Session(bool allow_control, SessionServices services, SessionLimits limits)
    : m_allow_control(allow_control)
    , m_services(services)
    , m_limits(limits)
{
}

Outcome Session::send(char status)
{
    return send_status(m_services.output, status) ? Outcome::go_on() : Outcome::fail();
}

Outcome Session::on_selection(DisplayInfo const& chosen)
{
    if (m_selection)
        return Outcome::fail();
    if (m_allow_control) {
        // Control maps click positions onto the display's rectangle, so the display must be the
        // one that was offered and must not show the same pixels as another.
        auto const current = m_services.screen.display(chosen.id);
        if (!current || current->mirrored || current->bounds.width != chosen.bounds.width
            || current->bounds.height != chosen.bounds.height)
            return Outcome::fail();
        m_display = DisplayInfo { current->id, current->bounds, false };
    }
    // The first frame also pays for setting up the shared memory, the worker threads and their
    // buffers. One frame made now and dropped keeps that out of the first one the peer waits for.
    if (auto const size = output_size(chosen.bounds.width, chosen.bounds.height)) {
        if (auto const pixels = m_services.screen.warm_up(chosen.bounds))
            scale_and_encode_frame_png(*pixels, *size);
    }
    m_selection = chosen;
    m_expires = m_services.clock.uptime() + m_limits.session_seconds;
    return send(m_allow_control ? status_byte::with_control : status_byte::view_only);
}

Outcome Session::on_chunk(std::string_view chunk)
{
    if (chunk.empty())
        return Outcome::end(0);
    // The peer must wait for the frame before writing again.
    if (is_capturing())
        return Outcome::fail();
    auto result = m_framer.feed(chunk);
    switch (result.status) {
    case LineFramer::Status::NeedMore:
        return Outcome::go_on();
    case LineFramer::Status::Violation:
        return Outcome::fail();
    case LineFramer::Status::Line:
        break;
    }
    if (result.line == "capture")
        return start_capture();
    return on_control_line(result.line);
}

CaptureJob const& Session::capture_job() const
{
    VERIFY(m_job.has_value());
    return *m_job;
}

bool Session::display_unchanged()
{
    auto const current = m_services.screen.display(m_display->id);
    return current && !current->mirrored && current->bounds == m_display->bounds;
}

std::optional<std::string> Session::focused_field(Rect const& bounds)
{
    if (m_services.secure_input.is_secure_input_enabled())
        return std::nullopt;
    auto const focused = m_services.focus.focused_text();
    if (!focused)
        return std::nullopt;
    auto usable = [&](Rect const& rect) { return rect.width > 0 && rect.height > 0 && bounds.encloses(rect); };
    if (!usable(focused->window) || !usable(focused->element))
        return std::nullopt;
    if (focused->secure || !focused->settable)
        return std::nullopt;
    return focused->id;
}

Outcome Session::start_capture()
{
    if (!m_selection || is_capturing())
        return Outcome::fail();
    if (!(m_services.clock.uptime() < m_expires))
        return Outcome::fail();
    if (m_display && (!display_unchanged() || !m_services.screen.may_post_events()))
        return Outcome::fail();

    // A new capture voids any unused token.
    m_frame.reset();
    std::optional<std::string> observed;
    if (m_controlling && m_display)
        observed = focused_field(m_display->bounds);

    auto const current = m_services.screen.display(m_selection->id);
    if (!current)
        return Outcome::fail();
    auto const size = output_size(current->bounds.width, current->bounds.height);
    if (!size)
        return Outcome::fail();
    m_job = CaptureJob { current->bounds, *size, std::move(observed) };
    return Outcome::go_on();
}

Outcome Session::finish_capture(std::optional<std::string> const& png)
{
    VERIFY(is_capturing());
    if (!png)
        return Outcome::fail();
    // A capture that ends after the session's limit is not delivered.
    double now = m_services.clock.uptime();
    if (!(now < m_expires))
        return Outcome::fail();
    if (m_display) {
        if (!display_unchanged())
            return Outcome::fail();
        // Text may go only to the field that was focused both when the screenshot was taken
        // and now, when the peer gets to see it.
        auto const& observed = m_job->observed_field;
        std::optional<std::string> field;
        if (observed && focused_field(m_display->bounds) == observed)
            field = observed;
        now = m_services.clock.uptime();
        m_frame = ControlFrame { std::min(now + m_limits.token_seconds, m_expires), std::move(field) };
    }
    if (!write_frame(m_services.output, *png))
        return Outcome::fail();
    m_job.reset();
    return Outcome::go_on();
}

Outcome Session::on_control_line(std::string_view line)
{
    if (!m_display)
        return Outcome::fail();
    if (!display_unchanged() || !m_services.screen.may_post_events())
        return Outcome::fail();
    if (!m_frame || !(m_frame->expires > m_services.clock.uptime()))
        return Outcome::fail();
    auto const token = *std::exchange(m_frame, std::nullopt);

    if (!m_controlling) {
        if (line != "control")
            return Outcome::fail();
        m_controlling = true;
        return send(status_byte::control_granted);
    }

    constexpr std::string_view input_prefix = "input ";
    if (!line.starts_with(input_prefix))
        return Outcome::fail();
    auto const request = parse_input_request(line.substr(input_prefix.size()));
    if (!request)
        return Outcome::fail();

    bool done = false;
    if (auto const* click = std::get_if<ClickRequest>(&*request)) {
        auto const point = map_click(m_display->bounds, *click);
        if (!m_display->bounds.contains(point.x, point.y))
            return Outcome::fail();
        done = apply_click(point);
    } else {
        done = apply_text(token, std::get<TextRequest>(*request).text);
    }
    return send(done ? status_byte::input_done : status_byte::input_refused);
}

bool Session::apply_click(Point point)
{
    if (!display_unchanged())
        return false;
    if (m_services.secure_input.is_secure_input_enabled())
        return false;
    // Rounded down, so the last position of a row still lands on the display's last pixel.
    return m_services.screen.click(static_cast<int>(std::floor(point.x)), static_cast<int>(std::floor(point.y)));
}

bool Session::apply_text(ControlFrame const& token, std::string_view text)
{
    if (!token.field)
        return false;
    if (focused_field(m_display->bounds) != token.field)
        return false;
    if (!display_unchanged())
        return false;
    if (m_services.secure_input.is_secure_input_enabled())
        return false;
    // The accessibility calls above may have taken long enough to outlive the token.
    if (!(token.expires > m_services.clock.uptime()))
        return false;
    return m_services.focus.set_selected_text(*token.field, text);
}

std::optional<std::string> shoot_frame(Screen& screen, CaptureJob const& job, std::size_t png_limit)
{
    auto const pixels = screen.grab(job.rect);
    if (!pixels || pixels->width <= 0 || pixels->height <= 0)
        return std::nullopt;
    return scale_and_encode_frame_png(*pixels, job.size, png_limit);
}

}
