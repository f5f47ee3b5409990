#pragma once

#include "support/process.h"

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <optional>
#include <string>

// Xlib's own names, without its macros (None, Bool, Status), which would break other headers.
typedef struct _XDisplay Display;

// An X server of the test's own (Xvfb on a display number it picks itself) with openbox managing
// its windows, for tests that need a window manager: the shared screen of the test command has
// none, and other tests' windows would take focus and clicks there. Stops both when destroyed.
class PrivateScreen {
public:
    PrivateScreen();
    ~PrivateScreen();
    PrivateScreen(PrivateScreen const&) = delete;
    PrivateScreen& operator=(PrivateScreen const&) = delete;

    // Empty when the screen and its window manager are up; otherwise why not.
    std::string const& failure() const { return m_failure; }
    std::string const& name() const { return m_name; } // ":<number>"
    Display* display() const { return m_display; } // the test's own connection

private:
    std::optional<support::Child> m_server;
    std::optional<support::Child> m_manager;
    Display* m_display = nullptr;
    std::string m_name;
    std::string m_failure;
};

// The screen of a whole test program whose tests open windows in-process: GDK keeps the first
// display a process opens for the rest of its life, so a screen of one test's own would end
// under the next test's windows. Started before the program's first test, with DISPLAY and
// GDK_BACKEND set to it; it is left to end with the process (ended earlier, GDK would end the
// process). Register it once, at namespace scope of one test file:
//   auto* const screen = testing::AddGlobalTestEnvironment(new ProgramScreen);
class ProgramScreen : public testing::Environment {
public:
    void SetUp() override;
    // The program's screen; its failure() says why there is none. Only after SetUp.
    static PrivateScreen& screen();
};

namespace screen {

struct Point {
    int x = 0;
    int y = 0;
};

// Where `window`'s top-left corner is on the screen.
Point origin(Display*, unsigned long window);
// The colour (0xRRGGBB) shown on the screen at `at`.
unsigned long pixel(Display*, Point at);
// The pointer goes to `at`, then the primary button is pressed (and released unless `hold`).
void click(Display*, Point at, bool hold = false);
void release(Display*);
void move_pointer(Display*, Point to);
// Presses and releases `key` (an X keysym) with the keysyms in `modifiers` held.
void press_key(Display*, unsigned long key, std::initializer_list<unsigned long> modifiers = {});
// _NET_WM_STATE of the window holds the atom named `state`.
bool has_state(Display*, unsigned long window, char const* state);
// The window manager's frame around the client: left, right, top, bottom (_NET_FRAME_EXTENTS).
std::optional<std::array<long, 4>> frame_extents(Display*, unsigned long window);
// The window the manager names active (_NET_ACTIVE_WINDOW), 0 for none.
unsigned long active_window(Display*);
// Whether a menu (an override-redirect window) is mapped on the screen.
bool menu_shown(Display*);

}
