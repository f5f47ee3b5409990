#pragma once

#include "capture/services.h"
#include "capture/x11/connection.h"

namespace capture::x11 {

// X has no secure input mode; the nearest thing is another client holding the keyboard grab, as
// password prompts and screen lockers do. We try to grab it ourselves and let go at once. The
// grab is made on the window that has the focus, so the focused client sees no focus change.
class KeyboardGrabProbe final : public SecureInputProbe {
public:
    explicit KeyboardGrabProbe(Connection& connection)
        : m_connection(connection)
    {
    }
    bool is_secure_input_enabled() override;

private:
    Connection& m_connection;
};

}
