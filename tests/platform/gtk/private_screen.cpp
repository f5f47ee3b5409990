/*
 * Starts a private X server (Xvfb) with openbox managing its windows, and offers Xlib and XTest
 * helpers that read and drive that screen. PrivateScreen's constructor works in a fixed order:
 * spawn Xvfb, read its display number from a pipe, spawn openbox with DISPLAY set to it, open the
 * test's own connection, then wait for the manager to announce itself. The constructor stops at
 * the first step that fails and leaves the reason in m_failure. ProgramScreen::SetUp builds one
 * such screen per process and points DISPLAY and GDK_BACKEND at it only if it came up. Each helper
 * in namespace screen works on the Display it is given.
 */
#include "platform/gtk/private_screen.h"

#include "main/x11_windows.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

// Xvfb names its display on the descriptor given to -displayfd once it accepts clients.
std::optional<std::string> read_display_number(int fd, std::chrono::seconds limit)
{
    // Bytes accumulate across reads until a newline arrives, since the number can come in pieces;
    // "9" then "9\n" gives "99".
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (text.find('\n') == std::string::npos) {
        // The remaining time is recomputed on each pass, so `limit` bounds the whole read rather
        // than each poll.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            return std::nullopt;
        pollfd waiting { fd, POLLIN, 0 };
        // A timeout (0) or a poll error (-1) ends the wait with no number.
        if (::poll(&waiting, 1, static_cast<int>(left)) <= 0)
            return std::nullopt;
        char buffer[32];
        auto got = ::read(fd, buffer, sizeof buffer);
        // End of file or a read error before any newline means Xvfb closed its output without
        // naming a display.
        if (got <= 0)
            return std::nullopt;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    // Anything after the first newline is dropped.
    return text.substr(0, text.find('\n'));
}

// A window manager counts as present when the root window's _NET_SUPPORTING_WM_CHECK property
// holds exactly one window.
bool has_window_manager(Display* display)
{
    Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Success alone does not mean the property exists: an absent property also returns Success,
    // with a count of zero, so the data and the count are checked too.
    bool found = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type, &format,
                     &count, &after, &data)
            == Success
        && data && count == 1;
    // Xlib's buffer is freed whenever one was handed back, whatever the check decided.
    if (data)
        XFree(data);
    return found;
}

}

PrivateScreen::PrivateScreen()
{
    // With -displayfd 1, Xvfb picks a free display and writes its number to its stdout, which is
    // piped here. -nolisten tcp keeps the server to local connections, and +extension RANDR
    // enables that extension.
    auto server = support::Child::spawn({
        .argv = { "Xvfb", "-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp", "+extension", "RANDR" },
        .working_directory = std::nullopt,
        .environment = support::Environment::inherited(),
        .stdin_spec = support::StdioMode::Null,
        .stdout_spec = support::StdioMode::Pipe,
        .stderr_spec = support::StdioMode::Null,
    });
    if (server.is_error()) {
        m_failure = "Xvfb did not start: " + server.error().detail;
        return;
    }
    // The child is stored before its output is read, so a failed read still leaves it to the
    // destructor to stop.
    m_server.emplace(std::move(server.value()));
    auto out = m_server->take_stdout();
    auto number = read_display_number(out.get(), std::chrono::seconds(30));
    // An empty line is treated the same as no line at all.
    if (!number || number->empty()) {
        m_failure = "Xvfb named no display";
        return;
    }
    // A local X display is named ":N", for example ":99".
    m_name = ":" + *number;

    // Only openbox's environment gets the new DISPLAY here; the test process's own variable is set
    // later by ProgramScreen::SetUp.
    auto environment = support::Environment::inherited();
    environment.set("DISPLAY", m_name);
    auto manager = support::Child::spawn({
        .argv = { "openbox", "--sm-disable" },
        .working_directory = std::nullopt,
        .environment = environment,
        .stdin_spec = support::StdioMode::Null,
        .stdout_spec = support::StdioMode::Null,
        .stderr_spec = support::StdioMode::Null,
    });
    if (manager.is_error()) {
        m_failure = "openbox did not start: " + manager.error().detail;
        return;
    }
    m_manager.emplace(std::move(manager.value()));
    // The connection can open before openbox manages the screen, hence the wait below.
    m_display = XOpenDisplay(m_name.c_str());
    if (!m_display) {
        m_failure = "no connection to " + m_name;
        return;
    }
    // The window manager's frames come and go while the tests look at windows.
    test_x11::tolerate_vanished_windows(m_display);
    // Polls for up to 30 seconds. On a timeout, the connection and both children stay up, but
    // failure() is no longer empty.
    if (!test_x11::wait_until([&] { return has_window_manager(m_display); }, std::chrono::seconds(30)))
        m_failure = "openbox did not take the screen";
}

// The X connection is closed first, while the server still runs.
PrivateScreen::~PrivateScreen()
{
    if (m_display)
        XCloseDisplay(m_display);
    // The Child destructors kill and reap what still runs: the manager first, then the server.
    m_manager.reset();
    m_server.reset();
}

namespace {

// This is process-wide: it is set by the first SetUp and read by screen().
PrivateScreen* program_screen = nullptr;

}

void ProgramScreen::SetUp()
{
    // A later SetUp, such as one from a repeated test run, keeps the first screen.
    if (program_screen)
        return;
    // Never destroyed: see the header.
    program_screen = new PrivateScreen;
    // If the screen failed, DISPLAY and GDK_BACKEND keep their inherited values.
    if (program_screen->failure().empty()) {
        ::setenv("DISPLAY", program_screen->name().c_str(), 1);
        ::setenv("GDK_BACKEND", "x11", 1);
    }
}

PrivateScreen& ProgramScreen::screen()
{
    VERIFY(program_screen);
    return *program_screen;
}

namespace screen {

// Maps the window's own (0,0) into root-window coordinates. The status and the child window are
// ignored, so a failed translation leaves (0,0).
Point origin(Display* display, Window window)
{
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    return { x, y };
}

// Reads a 1x1 image of the root window at the point. On this 24-bit screen, the low 24 bits are
// the colour, so pure red reads 0xff0000.
unsigned long pixel(Display* display, Point at)
{
    XImage* image = XGetImage(display, DefaultRootWindow(display), at.x, at.y, 1, 1, AllPlanes, ZPixmap);
    // ~0ul has bits above the 24-bit mask, so no real colour can equal it; it marks a point off
    // screen or an image that could not be read.
    if (!image)
        return ~0ul;
    unsigned long value = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return value;
}

void move_pointer(Display* display, Point to)
{
    // The coordinates are absolute on the default screen. XSync makes the server handle the motion
    // before the call returns.
    XTestFakeMotionEvent(display, DefaultScreen(display), to.x, to.y, CurrentTime);
    XSync(display, False);
}

// Button 1 is the primary button. With `hold`, it stays down until release() is called.
void click(Display* display, Point at, bool hold)
{
    move_pointer(display, at);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XSync(display, False);
    if (!hold)
        release(display);
}

void release(Display* display)
{
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
}

// The modifiers go down in the given order, the key is pressed and released, then the modifiers go
// up in that same order, not reversed. For example, {XK_Control_L} with XK_s sends Control down, s
// down, s up, Control up.
void press_key(Display* display, unsigned long key, std::initializer_list<unsigned long> modifiers)
{
    for (auto modifier : modifiers)
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, modifier), True, CurrentTime);
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, key), True, CurrentTime);
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, key), False, CurrentTime);
    for (auto modifier : modifiers)
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, modifier), False, CurrentTime);
    // A single sync after all the events makes the server process them before returning.
    XSync(display, False);
}

// Reads up to 64 atoms of _NET_WM_STATE. A window without the property answers false.
bool has_state(Display* display, Window window, char const* state)
{
    Atom property = XInternAtom(display, "_NET_WM_STATE", False);
    Atom wanted = XInternAtom(display, state, False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(display, window, property, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data)
            == Success
        && data) {
        // Xlib returns format-32 data as an array of long, and Atom has that size, so the items
        // can be indexed directly.
        auto* atoms = reinterpret_cast<Atom*>(data);
        for (unsigned long i = 0; i < count; ++i)
            found = found || atoms[i] == wanted;
    }
    if (data)
        XFree(data);
    return found;
}

// The result holds values only when the property has exactly four cardinals; it stays empty before
// the manager has set them.
std::optional<std::array<long, 4>> frame_extents(Display* display, Window window)
{
    Atom property = XInternAtom(display, "_NET_FRAME_EXTENTS", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<std::array<long, 4>> extents;
    if (XGetWindowProperty(display, window, property, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after, &data)
            == Success
        && data && count == 4) {
        // Format-32 properties come back from Xlib as long values, whatever the server's word
        // size.
        auto* values = reinterpret_cast<long*>(data);
        extents = std::array<long, 4> { values[0], values[1], values[2], values[3] };
    }
    if (data)
        XFree(data);
    return extents;
}

// A failed read, a missing property and a wrong count all give 0, the same as no active window.
unsigned long active_window(Display* display)
{
    Atom property = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    unsigned long active = 0;
    if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1, False, XA_WINDOW, &type, &format,
            &count, &after, &data)
            == Success
        && data && count == 1)
        active = *reinterpret_cast<unsigned long*>(data);
    if (data)
        XFree(data);
    return active;
}

// Only the root's direct children are checked. A viewable override-redirect window larger than
// 20x20 counts as a menu; smaller ones do not.
bool menu_shown(Display* display)
{
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    bool shown = false;
    // XQueryTree returns zero on failure, which leaves `shown` false.
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes;
            // A child whose attributes cannot be read is skipped.
            if (XGetWindowAttributes(display, children[i], &attributes) && attributes.override_redirect
                && attributes.map_state == IsViewable && attributes.width > 20 && attributes.height > 20)
                shown = true;
        }
    }
    if (children)
        XFree(children);
    return shown;
}

}
