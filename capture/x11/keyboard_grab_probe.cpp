#include "capture/x11/keyboard_grab_probe.h"

namespace capture::x11 {

bool KeyboardGrabProbe::is_secure_input_enabled()
{
    Display* display = m_connection.display();
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    bool const real_window = focus != 0 && focus != PointerRoot;

    int result = GrabNotViewable;
    {
        ErrorTrap trap(display);
        if (real_window)
            result = XGrabKeyboard(display, focus, False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (trap.failed())
            result = GrabNotViewable;
    }
    if (result == GrabNotViewable) {
        ErrorTrap trap(display);
        result = XGrabKeyboard(display, m_connection.root(), False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (trap.failed())
            return true;
    }
    if (result == GrabSuccess) {
        XUngrabKeyboard(display, CurrentTime);
        XSync(display, False);
        return false;
    }
    // Taken or frozen by someone else; an invalid time cannot happen with CurrentTime, so any
    // other answer is also treated as taken.
    return true;
}

}
