#include "main/x11_windows.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace test_x11 {

namespace {

std::mutex tolerant_mutex;
std::vector<Display*> tolerant_displays;
XErrorHandler handler_before = nullptr;

// Windows of other tests, and of the test itself, may vanish between listing one and asking for
// its properties; Xlib's default handler would end the process on that BadWindow. Such errors on
// the tests' own connections are passed over; everything else goes where it went before.
int pass_over_vanished_windows(Display* display, XErrorEvent* error)
{
    if (error->error_code == BadWindow || error->error_code == BadDrawable) {
        std::lock_guard lock(tolerant_mutex);
        if (std::find(tolerant_displays.begin(), tolerant_displays.end(), display) != tolerant_displays.end())
            return 0;
    }
    return handler_before ? handler_before(display, error) : 0;
}

// Installed before main, so before GDK opens its display: GDK's error traps save the handler they
// find and put it back. A handler swapped in and out around each query (as this was done before)
// could be lost when a trap on GTK's thread interleaved with it, leaving Xlib's default in place.
[[maybe_unused]] bool const installed = (handler_before = XSetErrorHandler(pass_over_vanished_windows), true);

std::optional<long> window_pid(Display* display, Window window)
{
    Atom property = XInternAtom(display, "_NET_WM_PID", True);
    if (property == 0)
        return std::nullopt;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data)
            != Success
        || !data)
        return std::nullopt;
    std::optional<long> pid;
    if (count == 1 && format == 32)
        pid = *reinterpret_cast<long*>(data);
    XFree(data);
    return pid;
}

std::optional<std::string> utf8_property(Display* display, Window window, char const* name)
{
    Atom property = XInternAtom(display, name, True);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", True);
    if (property == 0 || utf8 == 0)
        return std::nullopt;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 4096, False, utf8, &type, &format, &count, &after, &data)
            != Success
        || !data)
        return std::nullopt;
    std::string text(reinterpret_cast<char const*>(data), count);
    XFree(data);
    return text;
}

// By _NET_WM_NAME first: the older title property cannot carry a Chinese title as UTF-8.
bool has_title(Display* display, Window window, char const* title)
{
    if (utf8_property(display, window, "_NET_WM_NAME") == std::optional<std::string>(title))
        return true;
    char* name = nullptr;
    bool same = false;
    if (XFetchName(display, window, &name) && name) {
        same = std::string(name) == title;
        XFree(name);
    }
    return same;
}

void collect(Display* display, Window under, long pid, char const* title, std::vector<Window>& found)
{
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, under, &root, &parent, &children, &count))
        return;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (has_title(display, children[i], title) && XGetWindowAttributes(display, children[i], &attributes)
            && attributes.map_state == IsViewable && window_pid(display, children[i]) == pid)
            found.push_back(children[i]);
        collect(display, children[i], pid, title, found);
    }
    if (children)
        XFree(children);
}

}

bool wait_until(std::function<bool()> done, std::chrono::seconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // polling interval, not a wait for an event
    }
    return done();
}

void tolerate_vanished_windows(Display* display)
{
    std::lock_guard lock(tolerant_mutex);
    if (std::find(tolerant_displays.begin(), tolerant_displays.end(), display) == tolerant_displays.end())
        tolerant_displays.push_back(display);
}

std::vector<Window> viewable_windows_of(Display* display, Window under, long pid, char const* title)
{
    tolerate_vanished_windows(display);
    std::vector<Window> found;
    collect(display, under, pid, title, found);
    return found;
}

}
