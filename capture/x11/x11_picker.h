#pragma once

#include "capture/picker.h"
#include "capture/x11/connection.h"
#include "capture/x11/x11_screen.h"

#include <memory>

namespace capture::x11 {

// A small window listing the displays, one button each, and "取消". The arrow keys and Tab
// (Shift+Tab back) move the focus between the displays, drawn with a thicker frame; Return chooses
// the focused one. Closing the window or pressing Escape cancels.
class X11Picker final : public Picker {
public:
    X11Picker(Connection& connection, X11Screen& screen);
    ~X11Picker() override;

    bool present(std::vector<DisplayInfo> const& displays) override;
    int event_fd() override;
    std::optional<PickerAnswer> handle_events() override;
    void dismiss() override;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}
