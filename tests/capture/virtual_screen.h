#pragma once

#include "capture/child_process.h"

#include <X11/Xlib.h>

#include <functional>

#include <memory>
#include <optional>
#include <string>

namespace capture::test_support {

struct MonitorSpec {
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;
};

// A private Xvfb server for one test, with RandR monitors and a connection of the test's own.
class VirtualScreen {
public:
    // Starts Xvfb on a free display number with a black root window.
    static std::unique_ptr<VirtualScreen> start(int width, int height);
    ~VirtualScreen();

    std::string const& name() const { return m_name; } // ":N", for DISPLAY
    Display* display() const { return m_display; }
    Window root() const { return DefaultRootWindow(m_display); }

    bool add_monitor(MonitorSpec const& monitor);
    bool delete_monitor(std::string const& name);
    // The position of the named monitor in the server's list of active monitors.
    std::optional<int> monitor_index(std::string const& name);
    int monitor_count();

    // A window without decorations filled by the server with one colour; it needs no painting.
    Window add_window(int x, int y, int width, int height, unsigned long rgb, long event_mask = 0);
    bool wait_until_viewable(Window window, std::chrono::milliseconds limit = 20s);

    // The first viewable window whose class is `window_class`, once it appears.
    std::optional<Window> wait_for_window(std::string const& window_class, std::chrono::milliseconds limit = 20s);
    // The window's position on the root window.
    std::pair<int, int> origin_of(Window window);

    void click_at(int x, int y);
    void move_pointer(int x, int y);
    void press_key(unsigned long keysym);
    // Waits for an event of `type` on `window`.
    std::optional<XEvent> wait_for_event(Window window, int type, std::chrono::milliseconds limit = 20s);

private:
    VirtualScreen(ChildProcess server, std::string name, Display* display);

    ChildProcess m_server;
    std::string m_name;
    Display* m_display;
};

// Polls `condition` until it holds or the limit passes.
bool wait_until(std::function<bool()> const& condition, std::chrono::milliseconds limit = 20s);

}
