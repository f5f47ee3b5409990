/*
 * Runs a private Xvfb server for one test and wraps a single Xlib connection to it. Through that
 * connection tests build RandR monitors, map single-colour windows, find and inspect other
 * clients' windows, and inject pointer and key input with XTest. start must succeed first: it
 * spawns Xvfb with -displayfd, reads the display number Xvfb reports over a pipe, installs a
 * process-wide error handler and opens the display that every other method uses. Mutating calls
 * end with XSync so the server has applied them before the caller looks, and the polling methods
 * go through wait_until. The destructor closes the connection and then stops the server.
 */
#include "capture/virtual_screen.h"

#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace capture::test_support {

namespace {

using Clock = std::chrono::steady_clock;

// Reads the display number that Xvfb writes once it accepts connections.
std::optional<std::string> read_display_number(int fd, std::chrono::milliseconds limit)
{
    // The time left is recomputed on each pass, so the loop as a whole never waits past limit
    // however many partial reads arrive.
    auto const deadline = Clock::now() + limit;
    std::string text;
    while (Clock::now() < deadline) {
        pollfd entry { fd, POLLIN, 0 };
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // A negative remainder is clamped to zero because a negative poll timeout would block
        // without end. A poll timeout or error just goes round again, and the deadline check ends
        // the loop.
        if (::poll(&entry, 1, static_cast<int>(std::max<long>(left, 0))) <= 0)
            continue;
        char buffer[64];
        auto const got = ::read(fd, buffer, sizeof buffer);
        // Zero means end of file: every write end is closed, so Xvfb exited before reporting. A
        // read error also gives up.
        if (got <= 0)
            return std::nullopt;
        text.append(buffer, static_cast<std::size_t>(got));
        // The number may arrive in pieces and only the text before the first newline counts, so
        // "4" followed by "2\n" yields "42".
        if (text.find('\n') != std::string::npos)
            return text.substr(0, text.find('\n'));
    }
    return std::nullopt;
}

// Installed for the whole process in start. Swallowing every protocol error keeps a request on a
// window that has since gone, as can happen in wait_for_window, from reaching Xlib's default
// handler, which exits.
int ignore_errors(Display*, XErrorEvent*)
{
    return 0;
}

}

bool wait_until(std::function<bool()> const& condition, std::chrono::milliseconds limit)
{
    auto const deadline = Clock::now() + limit;
    // The pause doubles from 1 ms up to a cap of 50 ms (1, 2, 4, 8, 16, 32, 50, 50…), so quick
    // conditions are seen at once without busy polling during long waits.
    auto pause = std::chrono::milliseconds(1);
    // The condition is tested before the deadline, so it runs at least once even with a zero
    // limit.
    while (!condition()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return true;
}

std::unique_ptr<VirtualScreen> VirtualScreen::start(int width, int height)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return nullptr;
    std::string const size = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // -displayfd lets Xvfb choose a free display and write its number to the given descriptor.
    // -noreset keeps the server, and the RandR monitors added later, alive when a client
    // disconnects. -br makes the root black.
    auto server = ChildProcess::spawn({
        .argv = { "Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", size, "+extension", "RANDR",
            "-nolisten", "tcp", "-noreset", "-br" },
        .environment = {},
        .pipe_stdin = false,
        .pipe_stdout = false,
        .pipe_stderr = false,
        .extra_fd = fds[1],
    });
    ::close(fds[1]);
    // The parent's write end is already closed, so if Xvfb dies the read sees end of file at once
    // instead of waiting the full 30 seconds. A failed spawn skips the read.
    auto const number = server ? read_display_number(fds[0], 30s) : std::nullopt;
    ::close(fds[0]);
    if (!number)
        return nullptr;
    std::string const name = ":" + *number;
    XSetErrorHandler(ignore_errors);
    Display* display = XOpenDisplay(name.c_str());
    if (!display)
        return nullptr;
    return std::unique_ptr<VirtualScreen>(new VirtualScreen(std::move(*server), name, display));
}

VirtualScreen::VirtualScreen(ChildProcess server, std::string name, Display* display)
    : m_server(std::move(server))
    , m_name(std::move(name))
    , m_display(display)
{
}

// The connection is closed before the server is stopped, so XCloseDisplay still has a live server
// to talk to.
VirtualScreen::~VirtualScreen()
{
    XCloseDisplay(m_display);
    m_server.terminate();
}

bool VirtualScreen::add_monitor(MonitorSpec const& spec)
{
    XRRMonitorInfo* monitor = XRRAllocateMonitor(m_display, 0);
    monitor->name = XInternAtom(m_display, spec.name.c_str(), False);
    monitor->x = spec.x;
    monitor->y = spec.y;
    monitor->width = spec.width;
    monitor->height = spec.height;
    // The physical size in millimetres is a quarter of the pixel size, so a 2560 by 1440 monitor
    // is reported as 640 by 360 mm.
    monitor->mwidth = spec.width / 4;
    monitor->mheight = spec.height / 4;
    XRRSetMonitor(m_display, root(), monitor);
    XRRFreeMonitors(monitor);
    // XSync makes the server apply the request before monitor_index reads the list back, so the
    // returned result reflects this call.
    XSync(m_display, False);
    return monitor_index(spec.name).has_value();
}

bool VirtualScreen::delete_monitor(std::string const& name)
{
    XRRDeleteMonitor(m_display, root(), XInternAtom(m_display, name.c_str(), False));
    XSync(m_display, False);
    // True once the name is absent from the active monitors; a name that was never there also
    // gives true.
    return !monitor_index(name).has_value();
}

std::optional<int> VirtualScreen::monitor_index(std::string const& name)
{
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(m_display, root(), True, &count);
    Atom const wanted = XInternAtom(m_display, name.c_str(), False);
    std::optional<int> index;
    // The loop does not stop at a match, so with duplicate names the last index wins; with no
    // match the result stays empty.
    for (int i = 0; i < count; ++i) {
        if (monitors[i].name == wanted)
            index = i;
    }
    XRRFreeMonitors(monitors);
    return index;
}

int VirtualScreen::monitor_count()
{
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(m_display, root(), True, &count);
    if (monitors)
        XRRFreeMonitors(monitors);
    return count;
}

Window VirtualScreen::add_window(int x, int y, int width, int height, unsigned long rgb, long event_mask)
{
    XSetWindowAttributes attributes {};
    // override_redirect keeps any window manager from moving or decorating the window, so it sits
    // exactly at the given root coordinates.
    attributes.override_redirect = True;
    attributes.background_pixel = rgb; // a 24-bit TrueColor visual takes RGB as the pixel value
    attributes.event_mask = event_mask | StructureNotifyMask;
    Window window = XCreateWindow(m_display, root(), x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
        0, CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    // XSync only makes the server process the map request; the window may not be viewable yet,
    // which is what wait_until_viewable checks.
    XMapRaised(m_display, window);
    XSync(m_display, False);
    return window;
}

bool VirtualScreen::wait_until_viewable(Window window, std::chrono::milliseconds limit)
{
    return wait_until(
        [&] {
            XWindowAttributes attributes {};
            return XGetWindowAttributes(m_display, window, &attributes) && attributes.map_state == IsViewable;
        },
        limit);
}

std::optional<Window> VirtualScreen::wait_for_window(std::string const& window_class, std::chrono::milliseconds limit)
{
    std::optional<Window> found;
    wait_until(
        [&] {
            // Only direct children of the root are searched, in the order XQueryTree returns them,
            // which is bottom to top in stacking order.
            Window root_return = 0, parent = 0;
            Window* children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(m_display, root(), &root_return, &parent, &children, &count))
                return false;
            for (unsigned i = 0; i < count && !found; ++i) {
                XClassHint hint {};
                if (!XGetClassHint(m_display, children[i], &hint))
                    continue;
                bool const matches = hint.res_class && window_class == hint.res_class;
                XFree(hint.res_name);
                XFree(hint.res_class);
                XWindowAttributes attributes {};
                // A matching window that is not yet viewable is passed over, so polling continues
                // until it maps or the limit passes.
                if (matches && XGetWindowAttributes(m_display, children[i], &attributes)
                    && attributes.map_state == IsViewable)
                    found = children[i];
            }
            if (children)
                XFree(children);
            return found.has_value();
        },
        limit);
    // found is set only when a match was seen, so on timeout this returns empty and the result of
    // wait_until is not needed.
    return found;
}

std::pair<int, int> VirtualScreen::origin_of(Window window)
{
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(m_display, window, root(), 0, 0, &x, &y, &child);
    return { x, y };
}

void VirtualScreen::move_pointer(int x, int y)
{
    XTestFakeMotionEvent(m_display, DefaultScreen(m_display), x, y, CurrentTime);
    XSync(m_display, False);
}

void VirtualScreen::click_at(int x, int y)
{
    move_pointer(x, y);
    XTestFakeButtonEvent(m_display, 1, True, CurrentTime);
    XTestFakeButtonEvent(m_display, 1, False, CurrentTime);
    XSync(m_display, False);
}

void VirtualScreen::press_key(unsigned long keysym)
{
    KeyCode const code = XKeysymToKeycode(m_display, keysym);
    XTestFakeKeyEvent(m_display, code, True, CurrentTime);
    XTestFakeKeyEvent(m_display, code, False, CurrentTime);
    XSync(m_display, False);
}

std::optional<XEvent> VirtualScreen::wait_for_event(Window window, int type, std::chrono::milliseconds limit)
{
    XEvent event {};
    // XCheckTypedWindowEvent never blocks and removes only the first matching event, leaving the
    // rest queued, so a press and its release take two calls. Events arrive only for masks the
    // window selected.
    bool const found
        = wait_until([&] { return XCheckTypedWindowEvent(m_display, window, type, &event) == True; }, limit);
    if (!found)
        return std::nullopt;
    return event;
}

}
