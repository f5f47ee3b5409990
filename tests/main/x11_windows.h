#pragma once

#include <chrono>
#include <functional>
#include <vector>

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace test_x11 {

// Polls `done` every 100 ms until it holds or `limit` passes; answers its last value.
bool wait_until(std::function<bool()> done, std::chrono::seconds limit);

// From now on a BadWindow or BadDrawable error on `display`, the test's own connection, is passed
// over: a window it asks about may have vanished. Other errors still end the test program.
void tolerate_vanished_windows(Display* display);

// The viewable windows under `under`, at any depth, titled `title` and owned by the process `pid`
// (by _NET_WM_PID), so windows of other tests on the shared screen do not count. Tolerates
// vanished windows on `display`.
std::vector<Window> viewable_windows_of(Display* display, Window under, long pid, char const* title);

}
