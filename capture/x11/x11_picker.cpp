#include "capture/x11/x11_picker.h"

#include "capture/picker_layout.h"
#include "capture/texts.h"

#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <string>
#include <utility>

namespace capture::x11 {

namespace {

// Class name of the picker window; tests find the window by it.
constexpr char window_class[] = "parvel-desktop-capture";

}

struct X11Picker::Impl {
    Connection& connection;
    X11Screen& screen;
    std::vector<DisplayInfo> displays;
    std::vector<std::string> labels;
    PickerLayout layout;
    Window window = 0;
    Atom delete_window = 0;
    XftDraw* draw = nullptr;
    XftFont* font = nullptr;
    XftColor text_colour {};
    bool colour_allocated = false;
    bool focused = false;
    int pressed = -2; // the button under a press: display index, -1 for cancel, -2 for none
    std::size_t focus = 0; // the display that Return chooses

    Display* display() const { return connection.display(); }

    int button_at(int x, int y) const
    {
        for (std::size_t i = 0; i < layout.choices.size(); ++i) {
            if (layout.choices[i].contains(x, y))
                return static_cast<int>(i);
        }
        return layout.cancel.contains(x, y) ? -1 : -2;
    }

    void draw_text(Box const& box, std::string const& text, bool centred)
    {
        if (!draw || !font)
            return;
        XGlyphInfo extents {};
        auto const* bytes = reinterpret_cast<FcChar8 const*>(text.data());
        XftTextExtentsUtf8(display(), font, bytes, static_cast<int>(text.size()), &extents);
        int const x = centred ? box.x + (box.width - extents.xOff) / 2 : box.x;
        int const y = box.y + (box.height + font->ascent - font->descent) / 2;
        XftDrawStringUtf8(draw, &text_colour, font, x, y, bytes, static_cast<int>(text.size()));
    }

    void paint()
    {
        Display* d = display();
        int const s = connection.screen();
        GC gc = DefaultGC(d, s);
        XSetForeground(d, gc, WhitePixel(d, s));
        XFillRectangle(d, window, gc, 0, 0, static_cast<unsigned>(layout.width), static_cast<unsigned>(layout.height));
        auto frame = [&](Box const& box) {
            XSetForeground(d, gc, BlackPixel(d, s));
            XDrawRectangle(d, window, gc, box.x, box.y, static_cast<unsigned>(box.width - 1),
                static_cast<unsigned>(box.height - 1));
        };
        draw_text(layout.heading, std::string(texts::picker_heading), false);
        for (std::size_t i = 0; i < layout.choices.size(); ++i) {
            auto const& box = layout.choices[i];
            frame(box);
            // The focused display's frame is three pixels thick.
            for (int inset = 1; i == focus && inset < 3; ++inset)
                frame(Box { box.x + inset, box.y + inset, box.width - 2 * inset, box.height - 2 * inset });
            draw_text(box, labels[i], true);
        }
        frame(layout.cancel);
        draw_text(layout.cancel, std::string(texts::cancel), true);
        XFlush(d);
    }

    void close()
    {
        if (!window)
            return;
        if (draw)
            XftDrawDestroy(draw);
        draw = nullptr;
        if (colour_allocated)
            XftColorFree(display(), DefaultVisual(display(), connection.screen()),
                DefaultColormap(display(), connection.screen()), &text_colour);
        colour_allocated = false;
        if (font)
            XftFontClose(display(), font);
        font = nullptr;
        XDestroyWindow(display(), window);
        XFlush(display());
        window = 0;
    }

    void move_focus(bool forward)
    {
        auto const count = displays.size();
        focus = (focus + (forward ? 1 : count - 1)) % count;
        paint();
    }

    std::optional<PickerAnswer> handle_key(KeySym key, bool shift)
    {
        switch (key) {
        case XK_Escape:
            return PickerAnswer { PickerAnswer::Kind::Cancelled, {} };
        case XK_Return:
        case XK_KP_Enter:
            return PickerAnswer { PickerAnswer::Kind::Chosen, displays[focus] };
        case XK_Right:
        case XK_Down:
            move_focus(true);
            break;
        case XK_Left:
        case XK_Up:
        case XK_ISO_Left_Tab:
            move_focus(false);
            break;
        case XK_Tab:
            move_focus(!shift);
            break;
        default:
            break;
        }
        return std::nullopt;
    }

    std::optional<PickerAnswer> handle(XEvent& event)
    {
        // Any client can send events to any window; only the server's own may choose or cancel.
        // The window manager's close request is always a sent event, so it is the exception.
        if (event.xany.send_event && event.type != ClientMessage)
            return std::nullopt;
        switch (event.type) {
        case Expose:
            if (event.xexpose.count == 0)
                paint();
            break;
        case MapNotify:
            if (!focused) {
                // Without a window manager nobody else gives the picker the keyboard.
                ErrorTrap trap(display());
                XSetInputFocus(display(), window, RevertToParent, CurrentTime);
                focused = !trap.failed();
            }
            break;
        case KeyPress:
            return handle_key(XLookupKeysym(&event.xkey, 0), (event.xkey.state & ShiftMask) != 0);
        case ButtonPress:
            if (event.xbutton.button == Button1)
                pressed = button_at(event.xbutton.x, event.xbutton.y);
            break;
        case ButtonRelease: {
            if (event.xbutton.button != Button1)
                break;
            int const released = button_at(event.xbutton.x, event.xbutton.y);
            int const was_pressed = std::exchange(pressed, -2);
            if (released != was_pressed)
                break;
            if (released == -1)
                return PickerAnswer { PickerAnswer::Kind::Cancelled, {} };
            if (released >= 0)
                return PickerAnswer { PickerAnswer::Kind::Chosen, displays[static_cast<std::size_t>(released)] };
            break;
        }
        case ClientMessage:
            if (static_cast<Atom>(event.xclient.data.l[0]) == delete_window)
                return PickerAnswer { PickerAnswer::Kind::Cancelled, {} };
            break;
        case DestroyNotify:
            if (event.xdestroywindow.window == window) {
                window = 0;
                return PickerAnswer { PickerAnswer::Kind::Failed, {} };
            }
            break;
        default:
            break;
        }
        return std::nullopt;
    }
};

X11Picker::X11Picker(Connection& connection, X11Screen& screen)
    : m_impl(new Impl { connection, screen, {}, {}, {} })
{
}

X11Picker::~X11Picker()
{
    m_impl->close();
}

bool X11Picker::present(std::vector<DisplayInfo> const& displays)
{
    auto& impl = *m_impl;
    Display* d = impl.display();
    int const s = impl.connection.screen();
    impl.displays = displays;
    impl.focus = 0;
    impl.layout = picker_layout(displays.size());
    for (std::size_t i = 0; i < displays.size(); ++i) {
        impl.labels.push_back(texts::display_choice(static_cast<int>(i + 1), impl.screen.name_of(displays[i].id),
            static_cast<int>(displays[i].bounds.width), static_cast<int>(displays[i].bounds.height)));
    }

    // In the middle of the first display.
    auto const& first = displays.front().bounds;
    int const x = static_cast<int>(first.x + (first.width - impl.layout.width) / 2);
    int const y = static_cast<int>(first.y + (first.height - impl.layout.height) / 2);

    ErrorTrap trap(d);
    impl.window = XCreateSimpleWindow(d, impl.connection.root(), x, y, static_cast<unsigned>(impl.layout.width),
        static_cast<unsigned>(impl.layout.height), 0, BlackPixel(d, s), WhitePixel(d, s));
    XSelectInput(
        d, impl.window, ExposureMask | KeyPressMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);

    std::string const title(texts::picker_title);
    Atom const utf8 = XInternAtom(d, "UTF8_STRING", False);
    XChangeProperty(d, impl.window, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
        reinterpret_cast<unsigned char const*>(title.data()), static_cast<int>(title.size()));
    XStoreName(d, impl.window, "parvel-desktop-capture");
    XClassHint class_hint { const_cast<char*>(window_class), const_cast<char*>(window_class) };
    XSetClassHint(d, impl.window, &class_hint);
    Atom const dialog = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    XChangeProperty(d, impl.window, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
        reinterpret_cast<unsigned char const*>(&dialog), 1);
    XSizeHints size {};
    size.flags = PPosition | PMinSize | PMaxSize;
    size.x = x;
    size.y = y;
    size.min_width = size.max_width = impl.layout.width;
    size.min_height = size.max_height = impl.layout.height;
    XSetWMNormalHints(d, impl.window, &size);
    impl.delete_window = XInternAtom(d, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(d, impl.window, &impl.delete_window, 1);

    Visual* visual = DefaultVisual(d, s);
    Colormap colormap = DefaultColormap(d, s);
    impl.draw = XftDrawCreate(d, impl.window, visual, colormap);
    impl.font = XftFontOpenName(d, s, "sans-serif:lang=zh-cn:pixelsize=15");
    impl.colour_allocated = XftColorAllocName(d, visual, colormap, "black", &impl.text_colour);

    XMapRaised(d, impl.window);
    return !trap.failed();
}

int X11Picker::event_fd()
{
    return ConnectionNumber(m_impl->display());
}

std::optional<PickerAnswer> X11Picker::handle_events()
{
    Display* d = m_impl->display();
    while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        if (event.xany.window != m_impl->window && event.type != DestroyNotify)
            continue;
        if (auto answer = m_impl->handle(event))
            return answer;
    }
    return std::nullopt;
}

void X11Picker::dismiss()
{
    m_impl->close();
}

}
