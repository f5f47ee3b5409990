#include "capture/x11/x11_screen.h"

#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace capture::x11 {

namespace {

Rect rect_of(XRRMonitorInfo const& monitor)
{
    return { double(monitor.x), double(monitor.y), double(monitor.width), double(monitor.height) };
}

// A monitor spans cloned outputs when one of its outputs shares its CRTC with another output.
bool has_cloned_outputs(Display* display, XRRScreenResources* resources, XRRMonitorInfo const& monitor)
{
    if (!resources)
        return false;
    bool cloned = false;
    for (int i = 0; i < monitor.noutput && !cloned; ++i) {
        XRROutputInfo* output = XRRGetOutputInfo(display, resources, monitor.outputs[i]);
        if (!output)
            continue;
        if (output->crtc) {
            XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, output->crtc);
            if (crtc) {
                cloned = crtc->noutput > 1;
                XRRFreeCrtcInfo(crtc);
            }
        }
        XRRFreeOutputInfo(output);
    }
    return cloned;
}

// The keys bound to a modifier that are down now.
std::vector<KeyCode> held_modifier_keys(Display* display)
{
    char keys[32] {};
    XQueryKeymap(display, keys);
    std::vector<KeyCode> held;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map)
        return held;
    for (int i = 0; i < 8 * map->max_keypermod; ++i) {
        KeyCode const key = map->modifiermap[i];
        bool const down = key != 0 && (keys[key / 8] & (1 << (key % 8)));
        if (down && std::find(held.begin(), held.end(), key) == held.end())
            held.push_back(key);
    }
    XFreeModifiermap(map);
    return held;
}

// Byte offsets of red, green and blue in a 32-bit pixel with 8-bit channels; none otherwise.
std::optional<PixelLayout> layout_of(XImage const* image)
{
    if (image->bits_per_pixel != 32)
        return std::nullopt;
    auto offset = [&](unsigned long mask) -> std::optional<int> {
        if (mask != 0xFFul && mask != 0xFF00ul && mask != 0xFF0000ul && mask != 0xFF000000ul)
            return std::nullopt;
        int const shift = std::countr_zero(mask) / 8;
        return image->byte_order == LSBFirst ? shift : 3 - shift;
    };
    auto const red = offset(image->red_mask), green = offset(image->green_mask), blue = offset(image->blue_mask);
    if (!red || !green || !blue)
        return std::nullopt;
    return PixelLayout { 4, *red, *green, *blue };
}

}

X11Screen::X11Screen(Connection& connection)
    : m_connection(connection)
{
    int event = 0, error = 0, major = 0, minor = 0;
    m_has_xtest = XTestQueryExtension(m_connection.display(), &event, &error, &major, &minor);
    m_shm_usable = XShmQueryExtension(m_connection.display());
}

X11Screen::~X11Screen()
{
    release_shared();
    release_image();
}

std::vector<DisplayInfo> X11Screen::displays()
{
    Display* display = m_connection.display();
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, m_connection.root(), True, &count);
    if (!monitors)
        return {};
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, m_connection.root());
    std::vector<DisplayInfo> list;
    for (int i = 0; i < count; ++i) {
        Rect const bounds = rect_of(monitors[i]);
        bool mirrored = has_cloned_outputs(display, resources, monitors[i]);
        for (int j = 0; j < count && !mirrored; ++j)
            mirrored = j != i && rect_of(monitors[j]) == bounds;
        list.push_back({ static_cast<DisplayId>(monitors[i].name), bounds, mirrored });
    }
    if (resources)
        XRRFreeScreenResources(resources);
    XRRFreeMonitors(monitors);
    return list;
}

std::optional<DisplayInfo> X11Screen::display(DisplayId id)
{
    for (auto const& info : displays()) {
        if (info.id == id)
            return info;
    }
    return std::nullopt;
}

std::string X11Screen::name_of(DisplayId id)
{
    char* name = XGetAtomName(m_connection.display(), static_cast<Atom>(id));
    if (!name)
        return {};
    std::string result = name;
    XFree(name);
    return result;
}

void X11Screen::release_shared()
{
    if (!m_shared_image)
        return;
    XShmDetach(m_connection.display(), &m_shm);
    XSync(m_connection.display(), False);
    XDestroyImage(m_shared_image);
    shmdt(m_shm.shmaddr);
    m_shared_image = nullptr;
}

void X11Screen::release_image()
{
    if (m_plain_image)
        XDestroyImage(m_plain_image);
    m_plain_image = nullptr;
}

bool X11Screen::make_shared_image(int width, int height)
{
    Display* display = m_connection.display();
    XWindowAttributes root {};
    XGetWindowAttributes(display, m_connection.root(), &root);
    XImage* image = XShmCreateImage(display, root.visual, static_cast<unsigned>(root.depth), ZPixmap, nullptr, &m_shm,
        static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!image)
        return false;
    m_shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * height, IPC_CREAT | 0600);
    if (m_shm.shmid < 0) {
        XDestroyImage(image);
        return false;
    }
    m_shm.shmaddr = image->data = static_cast<char*>(shmat(m_shm.shmid, nullptr, 0));
    m_shm.readOnly = False;
    ErrorTrap trap(display);
    bool const attached = m_shm.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(display, &m_shm) && !trap.failed();
    // The segment goes away by itself once both sides have detached.
    shmctl(m_shm.shmid, IPC_RMID, nullptr);
    if (!attached) {
        if (m_shm.shmaddr != reinterpret_cast<char*>(-1))
            shmdt(m_shm.shmaddr);
        image->data = nullptr;
        XDestroyImage(image);
        return false;
    }
    m_shared_image = image;
    return true;
}

XImage* X11Screen::grab_shared(int x, int y, int width, int height)
{
    Display* display = m_connection.display();
    if (m_shared_image && (m_shared_image->width != width || m_shared_image->height != height))
        release_shared();
    if (!m_shared_image && !make_shared_image(width, height))
        return nullptr;
    ErrorTrap trap(display);
    if (!XShmGetImage(display, m_connection.root(), m_shared_image, x, y, AllPlanes) || trap.failed())
        return nullptr;
    return m_shared_image;
}

std::optional<ImageView> X11Screen::warm_up(Rect const& rect)
{
    int const width = static_cast<int>(rect.width), height = static_cast<int>(rect.height);
    if (!m_shm_usable || width <= 0 || height <= 0)
        return std::nullopt;
    // A fresh segment costs a page fault per page on each side at its first use, which adds up
    // to far more than a screenshot: this process touches its pages here, and the screenshot
    // makes the server touch its own.
    if (m_shared_image && (m_shared_image->width != width || m_shared_image->height != height))
        release_shared();
    if (!m_shared_image && !make_shared_image(width, height))
        return std::nullopt;
    std::memset(m_shared_image->data, 0, static_cast<std::size_t>(m_shared_image->bytes_per_line) * height);
    return grab(rect);
}

std::optional<ImageView> X11Screen::grab(Rect const& rect)
{
    Display* display = m_connection.display();
    int const x = static_cast<int>(rect.x), y = static_cast<int>(rect.y);
    int const width = static_cast<int>(rect.width), height = static_cast<int>(rect.height);
    if (width <= 0 || height <= 0)
        return std::nullopt;
    release_image();

    XImage* image = nullptr;
    if (m_shm_usable) {
        image = grab_shared(x, y, width, height);
        // A server on another machine cannot share memory with us; plain requests still work.
        if (!image)
            m_shm_usable = false;
    }
    if (!image) {
        ErrorTrap trap(display);
        m_plain_image = XGetImage(display, m_connection.root(), x, y, static_cast<unsigned>(width),
            static_cast<unsigned>(height), AllPlanes, ZPixmap);
        if (trap.failed() || !m_plain_image) {
            release_image();
            return std::nullopt;
        }
        image = m_plain_image;
    }

    if (auto const layout = layout_of(image))
        return ImageView { reinterpret_cast<std::uint8_t const*>(image->data), width, height,
            static_cast<std::size_t>(image->bytes_per_line), *layout };

    // Unusual pixel formats: read pixel by pixel through the masks.
    auto channel = [](unsigned long pixel, unsigned long mask) -> std::uint8_t {
        if (!mask)
            return 0;
        auto const value = (pixel & mask) >> std::countr_zero(mask);
        auto const top = mask >> std::countr_zero(mask);
        return static_cast<std::uint8_t>(value * 255 / top);
    };
    m_converted.resize(static_cast<std::size_t>(width) * height * 3);
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column) {
            unsigned long const pixel = XGetPixel(image, column, row);
            auto* out = m_converted.data() + (static_cast<std::size_t>(row) * width + column) * 3;
            out[0] = channel(pixel, image->red_mask);
            out[1] = channel(pixel, image->green_mask);
            out[2] = channel(pixel, image->blue_mask);
        }
    return ImageView { m_converted.data(), width, height, static_cast<std::size_t>(width) * 3, PixelLayout::rgb() };
}

bool X11Screen::click(int x, int y)
{
    if (!m_has_xtest)
        return false;
    Display* display = m_connection.display();
    ErrorTrap trap(display);
    // The peer asks for a plain click: modifier keys that someone holds on the keyboard are let
    // go for the click and pressed again after it, so it does not become a shift- or control-click.
    auto const held = held_modifier_keys(display);
    bool made = true;
    for (KeyCode const key : held)
        made = made && XTestFakeKeyEvent(display, key, False, CurrentTime);
    made = made && XTestFakeMotionEvent(display, m_connection.screen(), x, y, CurrentTime)
        && XTestFakeButtonEvent(display, 1, True, CurrentTime) && XTestFakeButtonEvent(display, 1, False, CurrentTime);
    for (KeyCode const key : held)
        made = XTestFakeKeyEvent(display, key, True, CurrentTime) && made;
    return made && !trap.failed();
}

}
