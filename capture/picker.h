#pragma once

#include "capture/geometry.h"

#include <optional>
#include <vector>

namespace capture {

struct PickerAnswer {
    enum class Kind {
        Chosen,
        Cancelled,
        Failed,
    };
    Kind kind = Kind::Failed;
    DisplayInfo display; // for Kind::Chosen: the display as it was offered
};

// Lets the user choose one display, or cancel. Event-driven, so the helper can keep reading
// standard input while the choice is shown.
class Picker {
public:
    virtual ~Picker() = default;
    // Shows the choice; false when it cannot be shown.
    virtual bool present(std::vector<DisplayInfo> const& displays) = 0;
    // Becomes readable when the picker may have events to handle.
    virtual int event_fd() = 0;
    // Handles every event that has arrived, without blocking; the user's answer once there is one.
    virtual std::optional<PickerAnswer> handle_events() = 0;
    // Takes the choice off the screen.
    virtual void dismiss() = 0;
};

}
