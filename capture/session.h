#pragma once

#include "capture/geometry.h"
#include "capture/input_request.h"
#include "capture/line_framer.h"
#include "capture/outcome.h"
#include "capture/output.h"
#include "capture/output_size.h"
#include "capture/png_encoder.h"
#include "capture/services.h"

#include <optional>
#include <string>
#include <string_view>

namespace capture {

struct SessionLimits {
    double session_seconds = 300; // from the selection to the end of the share
    double token_seconds = 3; // how long one frame authorises one control request
};

struct SessionServices {
    Screen& screen;
    FocusProbe& focus;
    SecureInputProbe& secure_input;
    Clock& clock;
    Output& output;
};

// The screenshot that a `capture` request asked for: the caller takes it (see `shoot_frame`)
// and hands the PNG to `Session::finish_capture`.
struct CaptureJob {
    Rect rect;
    PixelSize size;
    std::optional<std::string> observed_field;
};

// One display share: the selection, the request lines of the peer and the per-frame control
// token. Every event returns whether the helper goes on or ends with a status; the session
// itself never exits. Single-threaded.
class Session {
public:
    Session(bool allow_control, SessionServices services, SessionLimits limits = {});

    // The user chose a display in the picker.
    Outcome on_selection(DisplayInfo const& chosen);
    // A chunk of standard input; an empty chunk is the end of input.
    Outcome on_chunk(std::string_view chunk);

    bool is_capturing() const { return m_job.has_value(); }
    // The screenshot to take while `is_capturing()`.
    CaptureJob const& capture_job() const;
    // Delivers the frame of the current capture; none when the screenshot or encoding failed.
    Outcome finish_capture(std::optional<std::string> const& png);

private:
    struct ControlFrame {
        double expires = 0;
        std::optional<std::string> field;
    };

    Outcome start_capture();
    Outcome on_control_line(std::string_view line);
    bool apply_click(Point point);
    bool apply_text(ControlFrame const& token, std::string_view text);
    bool display_unchanged();
    std::optional<std::string> focused_field(Rect const& bounds);
    Outcome send(char status);

    bool m_allow_control;
    SessionServices m_services;
    SessionLimits m_limits;
    std::optional<DisplayInfo> m_selection;
    std::optional<DisplayInfo> m_display; // set only with control
    std::optional<ControlFrame> m_frame;
    bool m_controlling = false;
    std::optional<CaptureJob> m_job;
    LineFramer m_framer;
    double m_expires = 0;
};

// Takes the job's screenshot, scales it to the frame size and encodes it. Touches no session
// state.
std::optional<std::string> shoot_frame(Screen& screen, CaptureJob const& job, std::size_t png_limit = max_png_bytes);

}
