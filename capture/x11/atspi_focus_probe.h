#pragma once

#include "capture/services.h"
#include "capture/x11/connection.h"

#include <memory>

namespace capture::x11 {

struct AtspiFocusOptions {
    int call_timeout_ms = 150; // each accessibility call; an application that takes longer has no field
};

// Finds the focused text element of the active window through AT-SPI. Where no accessibility bus
// can be reached (no session bus), it finds none, so text input is refused and clicks still work.
// Connects on first use. Blocks for at most the call time limit per accessibility call.
class AtspiFocusProbe final : public FocusProbe {
public:
    AtspiFocusProbe(Connection& connection, AtspiFocusOptions options = {});
    ~AtspiFocusProbe() override;

    std::optional<FocusedText> focused_text() override;
    bool set_selected_text(std::string const& id, std::string_view text) override;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}
