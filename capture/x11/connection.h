#pragma once

#include <X11/Xlib.h>

#include <memory>

namespace capture::x11 {

// The helper's one connection to the X server. Xlib's default handlers print and exit; ours
// record protocol errors for `ErrorTrap` and end the process with status 1 when the connection
// is lost, without a word.
class Connection {
public:
    static std::unique_ptr<Connection> open();
    ~Connection();
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;

    Display* display() const { return m_display; }
    Window root() const { return DefaultRootWindow(m_display); }
    int screen() const { return DefaultScreen(m_display); }
    bool has_extension(char const* name) const;

private:
    explicit Connection(Display* display)
        : m_display(display)
    {
    }
    Display* m_display;
};

// Notes whether the requests made during its life caused a protocol error.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display);
    // Waits for the server to have handled every request so far.
    bool failed();

private:
    Display* m_display;
};

}
