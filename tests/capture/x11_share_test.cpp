// The helper on a private Xvfb with two RandR monitors side by side, driven through its picker.
// GoogleTest comes before Xlib, whose macros (None, Bool) would break its headers.
#include <gtest/gtest.h>

#include "capture/helper_driver.h"
#include "capture/picker_layout.h"
#include "capture/png_decode.h"

#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <fstream>
#include <string>
#include <vector>

using namespace capture::test_support;

namespace {

// Status bytes the helper returns, compared as given with read_status: view_only after a pick
// under --share, with_control after a pick under --share-control, and the other three after
// control and input requests.
constexpr char view_only = 'R';
constexpr char with_control = 'C';
constexpr char control_granted = 0x06;
constexpr char input_done = 0x02;
constexpr char input_refused = 0x07;

// Each test gets a fresh 5120 by 1440 Xvfb with LEFT and RIGHT side by side, each 2560 by 1440, so
// RIGHT starts at root x 2560.
class CaptureX11 : public ::testing::Test {
public:
    std::unique_ptr<VirtualScreen> screen;

    void SetUp() override
    {
        screen = VirtualScreen::start(5120, 1440);
        ASSERT_TRUE(screen) << "Xvfb did not start";
        ASSERT_TRUE(screen->add_monitor({ "LEFT", 0, 0, 2560, 1440 }));
        ASSERT_TRUE(screen->add_monitor({ "RIGHT", 2560, 0, 2560, 1440 }));
    }

    // Starts the helper with option, picks RIGHT in its picker and checks the first status. It
    // uses EXPECT, because GoogleTest allows ASSERT only in functions returning void, and it
    // returns nullptr on failure so that the caller's ASSERT_TRUE stops the test.
    std::unique_ptr<HelperDriver> share(std::string const& option, char expected_status,
        std::vector<std::pair<std::string, std::optional<std::string>>> environment = {})
    {
        auto helper = HelperDriver::start(*screen, option, std::move(environment));
        EXPECT_TRUE(helper);
        if (!helper)
            return nullptr;
        EXPECT_TRUE(helper->pick("RIGHT"));
        EXPECT_EQ(helper->read_status(), expected_status);
        return helper;
    }
};

}

TEST_F(CaptureX11, ThePickerCancelsWithItsButtonOrEscape)
{
    // Both ways of cancelling run on the same server, each with a fresh helper that must exit 0
    // having printed nothing.
    for (bool const escape : { false, true }) {
        SCOPED_TRACE(escape ? "Escape" : "取消");
        auto helper = HelperDriver::start(*screen, "--share");
        ASSERT_TRUE(helper);
        if (escape) {
            auto const window = screen->wait_for_window("parvel-desktop-capture");
            ASSERT_TRUE(window);
            auto const [x, y] = screen->origin_of(*window);
            // The pointer is put inside the picker, and the test waits until the picker holds the
            // focus, so the Escape press goes to the picker.
            screen->move_pointer(x + 5, y + 5);
            // The picker takes the keyboard focus once it is mapped.
            EXPECT_TRUE(wait_until([&] {
                Window focus = 0;
                int revert = 0;
                XGetInputFocus(screen->display(), &focus, &revert);
                return focus == *window;
            }));
            screen->press_key(XK_Escape);
        } else {
            ASSERT_TRUE(helper->pick(std::nullopt));
        }
        EXPECT_EQ(helper->process().wait(), 0);
        EXPECT_EQ(helper->process().read_stdout_to_end(), "");
        EXPECT_EQ(helper->process().read_stderr_to_end(), "");
    }
}

TEST_F(CaptureX11, ThePickerWorksFromTheKeyboard)
{
    // LEFT green, RIGHT red; the screen's own monitor spans both.
    screen->add_window(0, 0, 2560, 1440, 0x00FF00);
    Window const right = screen->add_window(2560, 0, 2560, 1440, 0xFF0000);
    ASSERT_TRUE(screen->wait_until_viewable(right));
    Display* display = screen->display();
    // The count is read from the server, so the wrap-around cases follow however many monitors it
    // lists.
    int const count = screen->monitor_count();
    int const right_index = *screen->monitor_index("RIGHT");
    // A marker rather than a real key; the loop below turns it into Tab pressed while Shift_L is
    // held.
    KeySym const shift_tab = 0; // Tab with Shift held
    struct Case {
        std::string name;
        std::vector<KeySym> keys; // before Return
        int steps; // forward from the first display
    };
    std::vector<Case> const cases = {
        { "the first display has the focus", {}, 0 },
        { "Right", { XK_Right }, 1 },
        { "Down then Up", { XK_Down, XK_Up }, 0 },
        { "Tab", { XK_Tab }, 1 },
        { "Shift+Tab from the first goes round to the last", { shift_tab }, -1 },
        { "Left from the first goes round to the last", { XK_Left }, -1 },
        { "Right past the last goes round to the first", std::vector<KeySym>(static_cast<std::size_t>(count), XK_Right),
            count },
    };
    auto const layout = capture::picker_layout(static_cast<std::size_t>(count));
    // The focused display's frame is thicker: the pixel just inside its border is dark too.
    auto focus_drawn_on = [&](Window window, int focused) {
        for (int i = 0; i < count; ++i) {
            auto const& box = layout.choices.at(static_cast<std::size_t>(i));
            // Samples one pixel two in from the box's left edge, on its vertical centre. Masking
            // to 24 bits keeps only the RGB value.
            XImage* image = XGetImage(display, window, box.x + 2, box.center_y(), 1, 1, AllPlanes, ZPixmap);
            if (!image)
                return false;
            bool const dark = (XGetPixel(image, 0, 0) & 0xFFFFFF) == 0;
            XDestroyImage(image);
            if (dark != (i == focused))
                return false;
        }
        return true;
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Turns steps into an index in 0..count-1 even when steps is negative: with count 3, steps
        // -1 gives ((-1 % 3) + 3) % 3 = 2, the last display, and steps 3 gives 0.
        int const chosen = ((c.steps % count) + count) % count;
        auto helper = HelperDriver::start(*screen, "--share");
        ASSERT_TRUE(helper);
        auto const window = screen->wait_for_window("parvel-desktop-capture");
        ASSERT_TRUE(window);
        EXPECT_TRUE(wait_until([&] {
            Window focus = 0;
            int revert = 0;
            XGetInputFocus(display, &focus, &revert);
            return focus == *window;
        }));
        // Before any key is pressed, the frame must show the first display focused, which also
        // confirms the picker has drawn.
        EXPECT_TRUE(wait_until([&] { return focus_drawn_on(*window, 0); }));
        for (auto key : c.keys) {
            if (key == shift_tab) {
                KeyCode const shift = XKeysymToKeycode(display, XK_Shift_L);
                XTestFakeKeyEvent(display, shift, True, CurrentTime);
                screen->press_key(XK_Tab);
                // Shift is released right after Tab so only that Tab sees the modifier; the XSync
                // flushes this release, which no helper call follows.
                XTestFakeKeyEvent(display, shift, False, CurrentTime);
                XSync(display, False);
            } else {
                screen->press_key(key);
            }
        }
        EXPECT_TRUE(wait_until([&] { return focus_drawn_on(*window, chosen); }))
            << "the focus is drawn where Return chooses";
        screen->press_key(XK_Return);
        ASSERT_EQ(helper->read_status(), view_only);
        ASSERT_TRUE(helper->send("capture"));
        auto const frame = helper->read_frame();
        ASSERT_TRUE(frame);
        auto const png = decode_png(*frame);
        ASSERT_TRUE(png);
        auto const* pixel = png->pixel(10, 10);
        // Only RIGHT starts on the red window. LEFT, and the screen's own monitor that spans both,
        // start at x 0 on the green one, so their top-left pixel is green.
        auto const expected = chosen == right_index ? std::vector<int> { 255, 0, 0 } : std::vector<int> { 0, 255, 0 };
        EXPECT_EQ((std::vector<int> { pixel[0], pixel[1], pixel[2] }), expected);
        // Closing stdin ends the session, and the helper must then exit 0.
        helper->process().close_stdin();
        EXPECT_EQ(helper->process().wait(), 0);
    }
}

TEST_F(CaptureX11, FramesShowThePickedMonitorUntilItIsRemoved)
{
    screen->add_window(0, 0, 2560, 1440, 0x00FF00);
    screen->add_window(2560, 0, 1280, 1440, 0xFF0000);
    // RIGHT is split: red over its left half, root x 2560 to 3840, and blue over its right half,
    // 3840 to 5120.
    Window const right_half = screen->add_window(3840, 0, 1280, 1440, 0x0000FF);
    ASSERT_TRUE(screen->wait_until_viewable(right_half));

    auto helper = share("--share", view_only);
    ASSERT_TRUE(helper);
    // Two rounds check that a later capture still shows the same monitor.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(helper->send("capture"));
        auto const frame = helper->read_frame();
        ASSERT_TRUE(frame);
        auto const png = decode_png(*frame);
        ASSERT_TRUE(png);
        EXPECT_TRUE(png->rgb_8bit);
        // Frames are half the monitor's size in each direction, so 2560 by 1440 becomes 1280 by
        // 720. Frame x 630 is root x 2560 + 1260 = 3820 (red), and x 650 is 3860 (blue).
        ASSERT_EQ(png->width, 1280);
        ASSERT_EQ(png->height, 720);
        auto expect_colour = [&](int x, int y, std::vector<int> rgb) {
            auto const* pixel = png->pixel(x, y);
            EXPECT_EQ((std::vector<int> { pixel[0], pixel[1], pixel[2] }), rgb) << "at " << x << "," << y;
        };
        expect_colour(10, 10, { 255, 0, 0 });
        expect_colour(630, 700, { 255, 0, 0 });
        expect_colour(650, 10, { 0, 0, 255 });
        expect_colour(1279, 719, { 0, 0, 255 });
    }

    // Once the picked monitor is gone, the next capture makes the helper exit 1 without writing
    // anything.
    ASSERT_TRUE(screen->delete_monitor("RIGHT"));
    ASSERT_TRUE(helper->send("capture"));
    EXPECT_EQ(helper->process().wait(), 1);
    EXPECT_EQ(helper->process().read_stdout_to_end(), "");
}

TEST_F(CaptureX11, TheSharedMemoryForFramesIsReadyWhenTheSelectionIsAnnounced)
{
    auto helper = share("--share", view_only);
    ASSERT_TRUE(helper);
    // Before any request, the helper already maps a System V segment large enough for the
    // monitor, so the first frame does not wait for one to be made and paged in.
    std::ifstream maps("/proc/" + std::to_string(helper->process().pid()) + "/maps");
    ASSERT_TRUE(maps.is_open());
    std::size_t largest = 0;
    for (std::string line; std::getline(maps, line);) {
        if (line.find("/SYSV") == std::string::npos)
            continue;
        // Each maps line begins "start-end" in hex, and the segment size is end minus start.
        auto const dash = line.find('-'), space = line.find(' ');
        largest = std::max<std::size_t>(largest,
            std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16)
                - std::stoull(line.substr(0, dash), nullptr, 16));
    }
    // One 2560 by 1440 monitor at 4 bytes per pixel needs 14,745,600 bytes.
    EXPECT_GE(largest, std::size_t(2560) * 1440 * 4);

    ASSERT_TRUE(helper->send("capture"));
    auto const frame = helper->read_frame();
    ASSERT_TRUE(frame);
    auto const png = decode_png(*frame);
    ASSERT_TRUE(png);
    EXPECT_EQ(std::pair(png->width, png->height), std::pair(1280, 720));
}

TEST_F(CaptureX11, ControlledClicksLandAtTheMappedPointUnlessTheKeyboardIsGrabbed)
{
    // The target covers RIGHT exactly and selects button events so that wait_for_event can see the
    // injected clicks.
    Window const target = screen->add_window(2560, 0, 2560, 1440, 0x808080, ButtonPressMask | ButtonReleaseMask);
    ASSERT_TRUE(screen->wait_until_viewable(target));
    auto helper = share("--share-control", with_control);
    ASSERT_TRUE(helper);

    ASSERT_TRUE(helper->send("capture"));
    ASSERT_TRUE(helper->read_frame());
    ASSERT_TRUE(helper->send("control"));
    ASSERT_EQ(helper->read_status(), control_granted);

    // 2500 and 5000 ten-thousandths of 2560 x 1440 from the monitor's corner at (2560, 0).
    ASSERT_TRUE(helper->send("capture"));
    ASSERT_TRUE(helper->read_frame());
    ASSERT_TRUE(helper->send(R"(input {"kind":"click","x":2500,"y":5000})"));
    ASSERT_EQ(helper->read_status(), input_done);
    auto const press = screen->wait_for_event(target, ButtonPress);
    auto const release = screen->wait_for_event(target, ButtonRelease);
    ASSERT_TRUE(press && release);
    EXPECT_EQ(press->xbutton.button, 1u);
    // 2500/10000 of 2560 is 640 and 5000/10000 of 1440 is 720. Adding RIGHT's corner gives root
    // (3200, 720), and because the target starts at 2560 the window-relative point is (640, 720).
    EXPECT_EQ(std::pair(press->xbutton.x_root, press->xbutton.y_root), std::pair(3200, 720));
    EXPECT_EQ(std::pair(release->xbutton.x, release->xbutton.y), std::pair(640, 720));

    // The last position of a row still lands on the monitor.
    ASSERT_TRUE(helper->send("capture"));
    ASSERT_TRUE(helper->read_frame());
    ASSERT_TRUE(helper->send(R"(input {"kind":"click","x":9999,"y":0})"));
    ASSERT_EQ(helper->read_status(), input_done);
    auto const edge = screen->wait_for_event(target, ButtonPress);
    ASSERT_TRUE(edge);
    // 9999/10000 of 2560 is 2559.744, so the expected 5119 = 2560 + 2559 is RIGHT's last column,
    // not 5120 beyond it.
    EXPECT_EQ(edge->xbutton.x_root, 5119);

    // Another client holding the keyboard grab stands for secure input.
    ASSERT_EQ(XGrabKeyboard(screen->display(), screen->root(), False, GrabModeAsync, GrabModeAsync, CurrentTime),
        GrabSuccess);
    XSync(screen->display(), False);
    ASSERT_TRUE(helper->send("capture"));
    ASSERT_TRUE(helper->read_frame());
    ASSERT_TRUE(helper->send(R"(input {"kind":"click","x":2500,"y":5000})"));
    // While another client holds the grab the click is refused, and no press may reach the target.
    EXPECT_EQ(helper->read_status(), input_refused);
    XSync(screen->display(), False);
    XEvent stray {};
    EXPECT_FALSE(XCheckTypedWindowEvent(screen->display(), target, ButtonPress, &stray)) << "no click while grabbed";
    // The grab is released so the remaining steps run without it.
    XUngrabKeyboard(screen->display(), CurrentTime);
    XSync(screen->display(), False);

    ASSERT_TRUE(helper->send("capture"));
    ASSERT_TRUE(helper->read_frame());
    // Removing the picked monitor before an input makes the helper exit 1 with nothing on stdout.
    ASSERT_TRUE(screen->delete_monitor("RIGHT"));
    ASSERT_TRUE(helper->send(R"(input {"kind":"click","x":2500,"y":5000})"));
    EXPECT_EQ(helper->process().wait(), 1);
    EXPECT_EQ(helper->process().read_stdout_to_end(), "");
}

TEST_F(CaptureX11, AClickIgnoresModifiersHeldOnTheKeyboardAndLeavesThemHeld)
{
    Display* display = screen->display();
    Window const target = screen->add_window(2560, 0, 2560, 1440, 0x808080, ButtonPressMask | ButtonReleaseMask);
    ASSERT_TRUE(screen->wait_until_viewable(target));
    auto helper = share("--share-control", with_control);
    ASSERT_TRUE(helper);
    ASSERT_TRUE(helper->send("capture"));
    ASSERT_TRUE(helper->read_frame());
    ASSERT_TRUE(helper->send("control"));
    ASSERT_EQ(helper->read_status(), control_granted);

    KeyCode const shift = XKeysymToKeycode(display, XK_Shift_L);
    KeyCode const control = XKeysymToKeycode(display, XK_Control_L);
    ASSERT_TRUE(shift && control);
    // Reads the server's current Shift and Control state from the modifier mask of a pointer
    // query.
    auto modifiers = [&] {
        Window root = 0, child = 0;
        int root_x = 0, root_y = 0, x = 0, y = 0;
        unsigned mask = 0;
        XQueryPointer(display, screen->root(), &root, &child, &root_x, &root_y, &x, &y, &mask);
        return mask & (ShiftMask | ControlMask);
    };
    XTestFakeKeyEvent(display, shift, True, CurrentTime);
    XTestFakeKeyEvent(display, control, True, CurrentTime);
    XSync(display, False);
    ASSERT_EQ(modifiers(), unsigned(ShiftMask | ControlMask));

    ASSERT_TRUE(helper->send("capture"));
    ASSERT_TRUE(helper->read_frame());
    ASSERT_TRUE(helper->send(R"(input {"kind":"click","x":2500,"y":5000})"));
    ASSERT_EQ(helper->read_status(), input_done);
    auto const press = screen->wait_for_event(target, ButtonPress);
    auto const release = screen->wait_for_event(target, ButtonRelease);
    ASSERT_TRUE(press && release);
    EXPECT_EQ(press->xbutton.state & (ShiftMask | ControlMask), 0u) << "a plain click, not a shift- or control-click";
    EXPECT_EQ(release->xbutton.state & (ShiftMask | ControlMask), 0u);

    // The keys the user holds are held again once the click is done.
    EXPECT_EQ(modifiers(), unsigned(ShiftMask | ControlMask));
    char keys[32] {};
    XQueryKeymap(display, keys);
    // XQueryKeymap gives one bit per keycode in 32 bytes: keycode k is bit k % 8 of byte k / 8, so
    // keycode 50 would be bit 2 of byte 6.
    EXPECT_TRUE(keys[shift / 8] & (1 << (shift % 8)));
    EXPECT_TRUE(keys[control / 8] & (1 << (control % 8)));
    // Both keys are released so the server is not left with modifiers held.
    XTestFakeKeyEvent(display, shift, False, CurrentTime);
    XTestFakeKeyEvent(display, control, False, CurrentTime);
    XSync(display, False);
}

TEST_F(CaptureX11, ThePickerIgnoresEventsSentByOtherClients)
{
    struct Case {
        char const* name;
        std::optional<KeySym> synthetic_key;
        std::optional<std::string> synthetic_click; // a monitor's button, or none for cancel
        std::optional<std::string> real_pick;
    };
    Case const cases[] = {
        { "Escape sent, then RIGHT picked", XK_Escape, {}, "RIGHT" },
        { "Return sent, then 取消 picked", XK_Return, {}, std::nullopt },
        { "取消 clicked by a sent event, then RIGHT picked", std::nullopt, std::nullopt, "RIGHT" },
        { "RIGHT clicked by a sent event, then 取消 picked", std::nullopt, "RIGHT", std::nullopt },
    };
    Display* display = screen->display();
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto helper = HelperDriver::start(*screen, "--share");
        ASSERT_TRUE(helper);
        auto const window = screen->wait_for_window("parvel-desktop-capture");
        ASSERT_TRUE(window);
        auto const [origin_x, origin_y] = screen->origin_of(*window);
        if (test.synthetic_key) {
            XEvent key {};
            // Fields in XKeyEvent order: type, serial, send_event, display, window, root,
            // subwindow, time, x, y, x_root, y_root, state, keycode, same_screen. The point is (5,
            // 5) inside the picker, and the same point on the root.
            key.xkey = { KeyPress, 0, True, display, *window, screen->root(), 0, CurrentTime, 5, 5, origin_x + 5,
                origin_y + 5, 0, XKeysymToKeycode(display, *test.synthetic_key), True };
            XSendEvent(display, *window, False, KeyPressMask, &key);
        } else {
            // The picker's boxes give where the sent click lands: the cancel button by default, or
            // the box at the named monitor's index.
            auto const layout = capture::picker_layout(static_cast<std::size_t>(screen->monitor_count()));
            capture::Box target = layout.cancel;
            if (test.synthetic_click)
                target = layout.choices.at(static_cast<std::size_t>(*screen->monitor_index(*test.synthetic_click)));
            for (int type : { ButtonPress, ButtonRelease }) {
                XEvent button {};
                // The press carries no button state and the release carries Button1Mask, as a real
                // click would. Both aim at the box centre, in picker and root coordinates.
                button.xbutton = { type, 0, True, display, *window, screen->root(), 0, CurrentTime, target.center_x(),
                    target.center_y(), origin_x + target.center_x(), origin_y + target.center_y(),
                    type == ButtonPress ? 0u : unsigned(Button1Mask), Button1, True };
                XSendEvent(display, *window, False, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &button);
            }
        }
        // XSync has the server deliver the sent events before the real input below is injected.
        XSync(display, False);
        // The user's own click arrives after the sent events, so the helper has seen those first.
        ASSERT_TRUE(helper->pick(test.real_pick));
        // After a real pick the helper reports view_only and is ended by closing stdin; after a
        // cancel it exits on its own.
        if (test.real_pick) {
            EXPECT_EQ(helper->read_status(), view_only);
            helper->process().close_stdin();
        }
        EXPECT_EQ(helper->process().wait(), 0);
        EXPECT_EQ(helper->process().read_stdout_to_end(), "");
    }
}

TEST_F(CaptureX11, AMirroredMonitorCanBeViewedButNotControlled)
{
    // A second monitor over the same pixels shows what RIGHT shows.
    ASSERT_TRUE(screen->add_monitor({ "TWIN", 2560, 0, 2560, 1440 }));

    // Viewing RIGHT while TWIN covers the same pixels is accepted, and the session ends normally.
    auto viewer = share("--share", view_only);
    ASSERT_TRUE(viewer);
    viewer->process().close_stdin();
    EXPECT_EQ(viewer->process().wait(), 0);

    // Under --share-control the same pick makes the helper exit 1 with nothing on stdout.
    auto controller = HelperDriver::start(*screen, "--share-control");
    ASSERT_TRUE(controller);
    ASSERT_TRUE(controller->pick("RIGHT"));
    EXPECT_EQ(controller->process().wait(), 1);
    EXPECT_EQ(controller->process().read_stdout_to_end(), "");
}
