/*
 * Lets a test drive a live page from outside it. eval wraps a script body in an async function
 * whose result is posted as JSON to a loopback AnswerServer under a fresh id, while the test
 * thread blocks on that id. value, wait_until, click and type build on eval; real_click,
 * fresh_screenshot, screenshot and clipboard_text go through the X server, finding this process's
 * window by title and optional width. AnswerServer accepts connections on its own thread and
 * shares its answer map with waiting callers under a mutex.
 */
#include "shell_client/page_driver.h"

#include <gtest/gtest.h>
#include <png.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "main/x11_windows.h"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xcomposite.h>

namespace shell_client_test {

namespace {

bool wait_readable(int fd, int milliseconds)
{
    pollfd waiting { fd, POLLIN, 0 };
    // True only when data is ready in time; a timeout or a poll error gives false.
    return ::poll(&waiting, 1, milliseconds) > 0;
}

void send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // Stops quietly when the peer has gone, and MSG_NOSIGNAL keeps a closed socket from
        // raising SIGPIPE.
        auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return;
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
}

}

AnswerServer::AnswerServer()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free loopback port, which
    // getsockname reads back.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Any failure to set up the listener aborts the whole test process.
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(m_listener, 16) != 0)
        std::abort();
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // The thread starts last, once the port is known.
    m_thread = std::jthread([this](std::stop_token stop) { serve(stop); });
}

AnswerServer::~AnswerServer()
{
    // The serve loop checks for the stop request every 20 ms, so join returns soon after.
    m_thread.request_stop();
    m_thread.join();
    ::close(m_listener);
}

void AnswerServer::serve(std::stop_token const& stop)
{
    while (!stop.stop_requested()) {
        if (!wait_readable(m_listener, 20))
            continue;
        int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Connections are served one at a time on this thread.
        serve_one(fd);
        ::close(fd);
    }
}

void AnswerServer::serve_one(int fd)
{
    std::string request;
    size_t head_end = std::string::npos;
    size_t wanted = std::string::npos;
    char buffer[16384];
    // Reads until the head and the declared body are in. wanted stays npos until the blank line
    // that ends the head has arrived.
    while (wanted == std::string::npos || request.size() < wanted) {
        // A client that stays silent for 5 s gets no reply at all.
        if (!wait_readable(fd, 5000))
            return;
        auto got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        request.append(buffer, static_cast<size_t>(got));
        if (head_end == std::string::npos && (head_end = request.find("\r\n\r\n")) != std::string::npos) {
            size_t length = 0;
            auto head = request.substr(0, head_end);
            // Only these two spellings of the header are recognised, and a missing header means an
            // empty body. For example, a head ending at 120 with Content-Length 30 wants 120 + 4 +
            // 30 = 154 bytes.
            for (auto const* name : { "\r\nContent-Length:", "\r\ncontent-length:" }) {
                if (auto at = head.find(name); at != std::string::npos)
                    length = std::strtoul(head.c_str() + at + std::string_view(name).size(), nullptr, 10);
            }
            wanted = head_end + 4 + length;
        }
    }
    // The reply goes out before the request is examined, so the page's fetch completes whatever it
    // sent.
    send_all(fd,
        "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: *\r\nConnection: "
        "close\r\n\r\n");
    // A connection that closed before a full head arrived stores nothing.
    if (head_end == std::string::npos)
        return;
    auto line_end = request.find("\r\n");
    auto first_space = request.find(' ');
    auto second_space = request.find(' ', first_space + 1);
    // Only a POST whose target ends on the first line is stored.
    if (request.compare(0, 5, "POST ") != 0 || second_space == std::string::npos || second_space > line_end)
        return;
    auto target = request.substr(first_space + 1, second_space - first_space - 1);
    constexpr std::string_view prefix = "/answer/";
    if (!target.starts_with(prefix))
        return;
    {
        std::lock_guard lock(m_mutex);
        // An answer with the same id as an unread one replaces it.
        m_answers[target.substr(prefix.size())] = request.substr(head_end + 4);
    }
    m_arrived.notify_all();
}

std::optional<std::string> AnswerServer::wait_for(std::string const& id, std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    // Waits up to limit for the id. The answer is removed when taken, so each id is read once.
    if (!m_arrived.wait_for(lock, limit, [&] { return m_answers.contains(id); }))
        return std::nullopt;
    auto answer = std::move(m_answers[id]);
    m_answers.erase(id);
    return answer;
}

std::optional<Json> PageDriver::eval(std::string const& label, std::string const& body, std::chrono::milliseconds limit)
{
    // Ids count up for each driver, so a late answer to an earlier call cannot be mistaken for
    // this one.
    auto id = std::to_string(m_next_id++);
    // The body runs inside an async function, so it may await and return a value. A throw becomes
    // ok false with the message and stack, and a value that JSON cannot hold is reported as
    // unserialisable.
    std::string script = "(async () => {\n"
                         "  let answer;\n"
                         "  try { answer = { ok: true, value: await (async () => {\n"
        + body
        + "\n  })() }; }\n"
          "  catch (e) { answer = { ok: false, error: String(e && e.stack ? e.message + ' @ ' + e.stack : e) }; }\n"
          "  let text;\n"
          "  try { text = JSON.stringify(answer); } catch (e) { text = JSON.stringify({ ok: false, error: "
          "'unserialisable: ' + e }); }\n"
          "  fetch('http://127.0.0.1:"
        + std::to_string(m_answers.port()) + "/answer/" + id
        + "', { method: 'POST', mode: 'no-cors', body: text });\n"
          "})();";
    // The script is run on the platform's main thread while this thread waits on the answer
    // server. A script the page drops only ends in a timeout.
    m_platform.post_to_main([this, label, script] { (void)m_platform.evaluate_script(label, script); });
    auto text = m_answers.wait_for(id, limit);
    if (!text)
        return std::nullopt;
    auto answer = Json::parse(*text, nullptr, false);
    // Text that is not a JSON object becomes a failed answer carrying that text.
    if (answer.is_discarded() || !answer.is_object())
        return Json { { "ok", false }, { "error", "unreadable answer: " + *text } };
    // A body that returns undefined leaves no value key after JSON.stringify, so it is set to null
    // for callers.
    if (answer.value("ok", false) && !answer.contains("value"))
        answer["value"] = nullptr;
    return answer;
}

Json PageDriver::value(std::string const& label, std::string const& body, std::chrono::milliseconds limit)
{
    // Like eval, but it records a test failure and returns null when no answer comes or the page
    // threw.
    auto answer = eval(label, body, limit);
    if (!answer) {
        ADD_FAILURE() << "no answer from the page of " << label << " to:\n" << body;
        return nullptr;
    }
    if (!(*answer)["ok"].get<bool>()) {
        ADD_FAILURE() << "the page of " << label << " failed: " << (*answer)["error"] << "\nin:\n" << body;
        return nullptr;
    }
    return (*answer)["value"];
}

bool PageDriver::wait_until(std::string const& label, std::string const& condition, std::chrono::milliseconds limit)
{
    // The waiting happens in the page, a round at a time, so a window that is not there yet or a
    // page still loading (which drops the script) only costs a round. Rounds start short and
    // grow to a few seconds: a dropped script is most likely at the start, while the page loads.
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto longest = std::chrono::milliseconds(250);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Each round is the time left, clamped to the current longest round: 250, 500, 1000, 2000,
        // then 3000 ms from there on, and less near the deadline.
        auto round = std::clamp(left, std::chrono::milliseconds(0), longest);
        longest = std::min(longest * 2, std::chrono::milliseconds(3000));
        // The condition is evaluated as an expression every 50 ms, and a throw counts as not
        // holding.
        std::string body = "const deadline = Date.now() + " + std::to_string(round.count()) + ";\n"
            + "for (;;) {\n"
              "  let holds = false;\n"
              "  try { holds = Boolean("
            + condition
            + "); } catch { holds = false; }\n"
              "  if (holds) return true;\n"
              "  if (Date.now() >= deadline) return false;\n"
              "  await new Promise((resolve) => setTimeout(resolve, 50));\n"
              "}";
        // A script that ran answers soon after its round; one that was dropped never does.
        auto answer = eval(label, body, round + std::min<std::chrono::milliseconds>(round, std::chrono::seconds(2)));
        // A round that timed out, failed or returned false is retried until the deadline passes.
        if (answer && (*answer)["ok"].get<bool>() && (*answer)["value"] == true)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

bool PageDriver::click(std::string const& label, std::string const& selector)
{
    // A missing or disabled element is not clicked and gives false.
    auto answer = eval(label,
        "const element = document.querySelector(" + Json(selector).dump()
            + ");\n"
              "if (!element || element.disabled) return false;\n"
              "element.scrollIntoView({ block: 'center' });\n"
              "element.focus();\n"
              "element.click();\n"
              "return true;");
    return answer && (*answer)["ok"].get<bool>() && (*answer)["value"] == true;
}

namespace {

// The window of this process titled `title` (of width `width`, when given), on `display`.
std::optional<Window> own_window(Display* display, std::string const& title, std::optional<int> width)
{
    // Only viewable windows of this process's pid with exactly this title are considered.
    auto windows = test_x11::viewable_windows_of(display, DefaultRootWindow(display), ::getpid(), title.c_str());
    if (width) {
        // With a width given, windows of any other width, or whose attributes cannot be read, are
        // dropped, and the first window left is used.
        std::erase_if(windows, [&](Window window) {
            XWindowAttributes attributes;
            return !XGetWindowAttributes(display, window, &attributes) || attributes.width != *width;
        });
    }
    if (windows.empty())
        return std::nullopt;
    return windows.front();
}

}

bool PageDriver::real_click(
    std::string const& label, std::string const& selector, std::string const& title, std::optional<int> width)
{
    // Where the element's centre is in the page, and how tall the page's view is: the view fills
    // the window's width and sits at its bottom, under a menu bar when the window has one.
    auto place = eval(label,
        "const element = document.querySelector(" + Json(selector).dump()
            + ");\n"
              "if (!element || element.disabled) return null;\n"
              "element.scrollIntoView({ block: 'center' });\n"
              "await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));\n"
              "const box = element.getBoundingClientRect();\n"
              "return { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2), "
              "height: window.innerHeight };");
    // A missing or disabled element returns null, so no click is made.
    if (!place || !(*place)["ok"].get<bool>() || !(*place)["value"].is_object())
        return false;
    auto const& at = (*place)["value"];
    char const* display_name = std::getenv("DISPLAY");
    Display* display = display_name ? XOpenDisplay(display_name) : nullptr;
    if (!display)
        return false;
    test_x11::tolerate_vanished_windows(display);
    bool clicked = false;
    if (auto window = own_window(display, title, width)) {
        XWindowAttributes attributes;
        Window child = 0;
        int x = 0, y = 0;
        // Translating the window's origin to the root gives the screen position that the page's
        // offsets are added to.
        if (XGetWindowAttributes(display, *window, &attributes)
            && XTranslateCoordinates(display, *window, DefaultRootWindow(display), 0, 0, &x, &y, &child)) {
            XRaiseWindow(display, *window);
            XSync(display, False);
            // The view's top is the window height minus the page's innerHeight; for example, a
            // 700-high window with a 660-high view puts the view at 40.
            int const view_top = attributes.height - at["height"].get<int>();
            // Screen -1 means the current screen, and the press and release of button 1 happen at
            // the pointer's new place.
            XTestFakeMotionEvent(display, -1, x + at["x"].get<int>(), y + view_top + at["y"].get<int>(), CurrentTime);
            XTestFakeButtonEvent(display, 1, True, CurrentTime);
            XTestFakeButtonEvent(display, 1, False, CurrentTime);
            // The sync sends the fake events to the server before the display is closed.
            XSync(display, False);
            clicked = true;
        }
    }
    XCloseDisplay(display);
    return clicked;
}

void PageDriver::fresh_screenshot(
    std::string const& label, std::string const& title, std::string const& name, std::optional<int> width)
{
    // Raises the window first, then waits two animation frames in the page so it has painted, and
    // only then takes the picture.
    char const* display_name = std::getenv("DISPLAY");
    if (Display* display = display_name ? XOpenDisplay(display_name) : nullptr) {
        test_x11::tolerate_vanished_windows(display);
        if (auto window = own_window(display, title, width)) {
            XRaiseWindow(display, *window);
            XSync(display, False);
        }
        XCloseDisplay(display);
    }
    (void)eval(label, "await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));");
    screenshot(title, name, width);
}

std::optional<std::string> PageDriver::clipboard_text(std::chrono::milliseconds limit)
{
    char const* display_name = std::getenv("DISPLAY");
    Display* display = display_name ? XOpenDisplay(display_name) : nullptr;
    if (!display)
        return std::nullopt;
    // A 1x1 window of its own receives the selection. CLIPBOARD is asked for as UTF8_STRING into a
    // property of this helper's own name.
    Window asking = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    Atom const clipboard = XInternAtom(display, "CLIPBOARD", False);
    Atom const utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom const property = XInternAtom(display, "PARVEL_TEST_CLIPBOARD", False);
    XConvertSelection(display, clipboard, utf8, property, asking, CurrentTime);
    XFlush(display);
    std::optional<std::string> text;
    bool answered = false;
    test_x11::wait_until(
        [&] {
            // The first SelectionNotify ends the wait. A property of 0 means the owner could not
            // convert, so text stays nullopt.
            while (!answered && XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type != SelectionNotify)
                    continue;
                answered = true;
                if (event.xselection.property == 0)
                    break;
                Atom type = 0;
                int format = 0;
                unsigned long count = 0, after = 0;
                unsigned char* data = nullptr;
                // Asks for up to 1 << 20 32-bit units and deletes the property as it reads. count
                // is in bytes for 8-bit data.
                if (XGetWindowProperty(display, asking, property, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                        &count, &after, &data)
                        == Success
                    && data) {
                    text = std::string(reinterpret_cast<char const*>(data), count);
                    XFree(data);
                }
            }
            return answered;
        },
        std::chrono::duration_cast<std::chrono::seconds>(limit) + std::chrono::seconds(1));
    XDestroyWindow(display, asking);
    XCloseDisplay(display);
    return text;
}

bool PageDriver::type(std::string const& label, std::string const& selector, std::string const& text)
{
    // The value is set directly and one bubbling input event is dispatched, so listeners see the
    // change; no key events are sent.
    auto answer = eval(label,
        "const element = document.querySelector(" + Json(selector).dump()
            + ");\n"
              "if (!element) return false;\n"
              "element.focus();\n"
              "element.value = "
            + Json(text).dump()
            + ";\n"
              "element.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertText' }));\n"
              "return true;");
    return answer && (*answer)["ok"].get<bool>() && (*answer)["value"] == true;
}

namespace {

// Tightly packed 8-bit RGB rows. Equality compares the size and every byte, which screenshot uses
// to tell that the picture is steady.
struct Capture {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
    bool operator==(Capture const&) const = default;
};

// The window's own pixels, from the off-screen copy the server keeps of a redirected window:
// windows of other tests share the screen, and reading the window's place on it could show them.
std::optional<Capture> capture(Display* display, Window window)
{
    XWindowAttributes attributes;
    // A window under 2 pixels in either direction gives no capture.
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.width < 2 || attributes.height < 2)
        return std::nullopt;
    // Naming the pixmap needs the window to be redirected, as screenshot does before it calls
    // this.
    Pixmap pixels = XCompositeNameWindowPixmap(display, window);
    XImage* image = XGetImage(display, pixels, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    XFreePixmap(display, pixels);
    if (!image)
        return std::nullopt;
    Capture shot { attributes.width, attributes.height, {} };
    shot.rgb.reserve(static_cast<size_t>(shot.width) * shot.height * 3);
    for (int y = 0; y < shot.height; ++y) {
        for (int x = 0; x < shot.width; ++x) {
            auto pixel = XGetPixel(image, x, y);
            // Red, green and blue are taken from bits 16, 8 and 0 of each pixel.
            shot.rgb.push_back(static_cast<unsigned char>((pixel >> 16) & 0xff));
            shot.rgb.push_back(static_cast<unsigned char>((pixel >> 8) & 0xff));
            shot.rgb.push_back(static_cast<unsigned char>(pixel & 0xff));
        }
    }
    XDestroyImage(image);
    return shot;
}

bool write_png(std::filesystem::path const& path, Capture const& shot)
{
    // The e in the mode opens the file close-on-exec on glibc.
    FILE* file = std::fopen(path.c_str(), "wbe");
    if (!file)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool written = false;
    // libpng jumps back here on error, leaving written false; the structs and the file are still
    // released below.
    if (png && info && !setjmp(png_jmpbuf(png))) {
        png_init_io(png, file);
        png_set_IHDR(png, info, shot.width, shot.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
            PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < shot.height; ++y)
            png_write_row(png, shot.rgb.data() + static_cast<size_t>(y) * shot.width * 3);
        png_write_end(png, nullptr);
        written = true;
    }
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return written;
}

}

void PageDriver::screenshot(std::string const& title, std::string const& name, std::optional<int> width)
{
    char const* display_name = std::getenv("DISPLAY");
    Display* display = display_name ? XOpenDisplay(display_name) : nullptr;
    if (!display) {
        ADD_FAILURE() << "no display for the screenshot " << name;
        return;
    }
    // Other tests' windows come and go on the shared screen: an error about one of them is not ours.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    auto windows = test_x11::viewable_windows_of(display, DefaultRootWindow(display), ::getpid(), title.c_str());
    if (width) {
        std::erase_if(windows, [&](Window window) {
            XWindowAttributes attributes;
            return !XGetWindowAttributes(display, window, &attributes) || attributes.width != *width;
        });
    }
    if (windows.empty()) {
        ADD_FAILURE() << "no window titled " << title << " for the screenshot " << name;
        XCloseDisplay(display);
        return;
    }
    // The server keeps the window's pixels apart while this connection is open; the picture is
    // taken once they are steady.
    int event_base = 0;
    int error_base = 0;
    if (!XCompositeQueryExtension(display, &event_base, &error_base)) {
        ADD_FAILURE() << "no Composite extension on the screen for " << name;
        XCloseDisplay(display);
        return;
    }
    // Automatic redirection keeps the window on screen while giving it off-screen pixels.
    XCompositeRedirectWindow(display, windows.front(), CompositeRedirectAutomatic);
    XSync(display, False);
    std::optional<Capture> shot;
    test_x11::wait_until(
        [&] {
            XSync(display, False);
            auto next = capture(display, windows.front());
            // A picture counts as steady when two captures in a row match; until then each capture
            // replaces the one before.
            bool steady = next && shot && *next == *shot;
            shot = std::move(next);
            return steady;
        },
        std::chrono::seconds(2)); // an animation never holds still: then the last picture is kept
    // Closing the connection ends the redirection, so the capture is already held in memory by
    // now.
    XCloseDisplay(display);
    if (!shot) {
        ADD_FAILURE() << "could not capture " << name;
        return;
    }
    std::error_code ignored;
    // Folder errors are ignored here; write_png then fails and the expectation reports it.
    std::filesystem::create_directories(m_artifacts, ignored);
    EXPECT_TRUE(write_png(m_artifacts / (name + ".png"), *shot)) << "could not write " << name;
}

}
