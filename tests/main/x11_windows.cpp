#include "main/x11_windows.h"

#include <optional>
#include <string>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace test_x11 {

namespace {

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

void collect(Display* display, Window under, long pid, char const* title, std::vector<Window>& found)
{
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, under, &root, &parent, &children, &count))
        return;
    for (unsigned i = 0; i < count; ++i) {
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) && name) {
            XWindowAttributes attributes;
            if (std::string(name) == title && XGetWindowAttributes(display, children[i], &attributes)
                && attributes.map_state == IsViewable && window_pid(display, children[i]) == pid)
                found.push_back(children[i]);
            XFree(name);
        }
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

std::vector<Window> viewable_windows_of(Display* display, Window under, long pid, char const* title)
{
    // Other tests share the screen: a window may vanish between listing it and asking for its
    // properties, and Xlib's default handler would end this process on that BadWindow.
    XSync(display, False);
    auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    std::vector<Window> found;
    collect(display, under, pid, title, found);
    XSync(display, False);
    XSetErrorHandler(previous);
    return found;
}

}
