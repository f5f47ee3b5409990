#include "capture/x11/connection.h"

#include <cstdlib>

namespace capture::x11 {

namespace {

int s_error_code = 0;

int remember_error(Display*, XErrorEvent* event)
{
    s_error_code = event->error_code ? event->error_code : -1;
    return 0;
}

int connection_lost(Display*)
{
    std::_Exit(1);
}

}

std::unique_ptr<Connection> Connection::open()
{
    XSetErrorHandler(remember_error);
    XSetIOErrorHandler(connection_lost);
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return nullptr;
    return std::unique_ptr<Connection>(new Connection(display));
}

Connection::~Connection()
{
    XCloseDisplay(m_display);
}

bool Connection::has_extension(char const* name) const
{
    int opcode = 0, event = 0, error = 0;
    return XQueryExtension(m_display, name, &opcode, &event, &error);
}

ErrorTrap::ErrorTrap(Display* display)
    : m_display(display)
{
    XSync(m_display, False);
    s_error_code = 0;
}

bool ErrorTrap::failed()
{
    XSync(m_display, False);
    return s_error_code != 0;
}

}
