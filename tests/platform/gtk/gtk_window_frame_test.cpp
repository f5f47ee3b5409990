// Windows whose page draws its own title area, on a screen of the program's own with a window
// manager: no title bar of the manager, the page from the top-left pixel on, the window buttons
// at 18/18 doing their work, and a drag that the page starts moving the window. Dialogs belong to
// a window that is shown.
#include "config/window_icon.h"
#include "platform/app_url.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/private_screen.h"
#include "platform/gtk/program_session_bus.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "main/x11_windows.h"
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

using namespace platform;
using namespace std::chrono_literals;

// The windows of every test of this program go to the program's own screen, which has a window
// manager, and its applications register on the program's own bus: a screen or a bus of one
// test's own would end under the next test.
auto* const screen_of_program = testing::AddGlobalTestEnvironment(new ProgramScreen);
auto* const session_bus = testing::AddGlobalTestEnvironment(new ProgramSessionBus);

namespace {

constexpr unsigned long page_colour = 0x2050c0;

// Whether the application has read that its window `window` took the focus: the window it counts
// as in use follows the focus events it has read, which may come after the screen shows the
// window active. Main thread.
bool has_taken_focus(Window window)
{
    bool taken = false;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        auto* surface = gtk_widget_get_window(GTK_WIDGET(item->data));
        if (surface && GDK_IS_X11_WINDOW(surface) && GDK_WINDOW_XID(surface) == window)
            taken = gtk_window_is_active(GTK_WINDOW(item->data));
    }
    g_list_free(windows);
    return taken;
}

// The application's icon as the program gives it: every size the build drew.
std::vector<std::vector<std::uint8_t>> icon_pngs()
{
    std::vector<std::vector<std::uint8_t>> pngs;
    for (auto const& picture : config::icon_pictures())
        pngs.emplace_back(picture.png.begin(), picture.png.end());
    return pngs;
}

// A page in one colour that starts dragging its window when pressed.
std::optional<AppResource> lookup(std::string_view path)
{
    if (path == "/page.html")
        return AppResource { .body
            = "<!doctype html><html><head><meta charset=\"utf-8\"><link rel=\"stylesheet\" href=\"/page.css\">"
              "<script src=\"/page.js\"></script></head><body></body></html>",
            .media_type = "text/html",
            .headers = {} };
    if (path == "/page.css")
        return AppResource { .body = "html, body { margin: 0; height: 100%; background: #2050c0; }",
            .media_type = "text/css",
            .headers = {} };
    if (path == "/page.js")
        return AppResource { .body = R"JS(
document.addEventListener("mousedown", async (event) => {
  if (event.button !== 0) return;
  await window.__parvelBridge.startDragging();
  await window.__parvelBridge.invoke("dragging", {});
});
)JS",
            .media_type = "text/javascript",
            .headers = {} };
    return std::nullopt;
}

struct FrameFixture : testing::Test {
    std::unique_ptr<GtkPlatform> app;
    std::map<std::string, std::atomic<bool>> loaded;
    std::atomic<int> drags { 0 };
    std::atomic<int> close_requests { 0 };

    void SetUp() override
    {
        if (!ProgramScreen::screen().failure().empty())
            GTEST_SKIP() << "no screen with a window manager: " << ProgramScreen::screen().failure();
        loaded["own"] = false;
        loaded["plain"] = false;
        app = std::make_unique<GtkPlatform>(GtkPlatformOptions {
            .application_id = "com.lumaq.parvel.frametest",
            .single_instance = false,
            .website_data_dir = {},
            .app_resources = lookup,
            .exit_on_sigterm = false,
            .url_opener = {},
            .arguments = {},
            .icon_pngs = icon_pngs(),
        });
        app->set_command_handler([this](CommandCall& call) {
            if (call.name == "dragging")
                ++drags;
            call.responder.resolve(nullptr);
            return true;
        });
        // As the live window's: closing only hides.
        app->set_close_request_handler([this](std::string const& label) {
            ++close_requests;
            (void)app->hide_window(label);
            return CloseVerdict::Keep;
        });
    }

    void TearDown() override { app.reset(); }

    Display* display() const { return ProgramScreen::screen().display(); }

    Result<void> open(std::string label, WindowFrame frame)
    {
        if (frame == WindowFrame::PageTitleArea) {
            TRY(app->add_capability({ .identifier = "page-title-area",
                .windows = { label },
                .app_pages = true,
                .remote_urls = {},
                .permissions = { "core:window:allow-start-dragging", "core:window:allow-internal-toggle-maximize" } }));
        }
        return app->create_window({ .label = label,
            .url = app_page_url("page.html"),
            .title = label,
            .size = { 960, 640 },
            .min_size = Size { 900, 600 },
            .centered = true,
            .document_start_scripts = {},
            .navigation_filter = {},
            .download_handler = {},
            .page_load_handler =
                [this](std::string const& loaded_label, PageLoad const& load) {
                    if (load.stage == PageLoadStage::Finished)
                        loaded[loaded_label] = true;
                },
            .frame = frame });
    }

    // The client window of `title`, once the page in it has been drawn.
    std::optional<Window> shown_window(char const* title)
    {
        std::optional<Window> found;
        test_x11::wait_until(
            [&] {
                auto windows
                    = test_x11::viewable_windows_of(display(), DefaultRootWindow(display()), ::getpid(), title);
                if (!windows.empty() && loaded[title])
                    found = windows.front();
                return found && screen::pixel(display(), screen::origin(display(), *found)) == page_colour;
            },
            60s);
        return found;
    }

    // Runs the loop while `user` plays the person on another thread; the loop ends when it returns.
    int run_with_user(std::function<void()> user)
    {
        std::atomic<bool> done { false };
        std::thread person([&] {
            user();
            done = true;
            app->exit(0);
        });
        std::thread watchdog([&] {
            test_x11::wait_until([&] { return done.load(); }, 150s);
            if (!done)
                app->exit(99);
        });
        int code = app->run();
        person.join();
        watchdog.join();
        return code;
    }

    screen::Point button_centre(Window window, int index)
    {
        auto at = screen::origin(display(), window);
        int const half = WindowButtonsLayout::size / 2;
        return { at.x + WindowButtonsLayout::inset_left + index * (WindowButtonsLayout::size + WindowButtonsLayout::gap)
                + half,
            at.y + WindowButtonsLayout::inset_top + half };
    }
};

}

TEST_F(FrameFixture, PageFillsTheWindowWithButtonsAt18By18)
{
    app->set_ready_handler([&]() -> Result<void> {
        TRY(open("plain", WindowFrame::System));
        return open("own", WindowFrame::PageTitleArea);
    });
    int code = run_with_user([&] {
        auto own = shown_window("own");
        auto plain = shown_window("plain");
        ASSERT_TRUE(own && plain) << "the pages were not shown";

        // The manager frames the ordinary window with a title bar; the other has none.
        auto own_frame = screen::frame_extents(display(), *own);
        auto plain_frame = screen::frame_extents(display(), *plain);
        ASSERT_TRUE(own_frame && plain_frame);
        EXPECT_GE((*plain_frame)[2], 10) << "the ordinary window lost its title bar";
        EXPECT_LE((*own_frame)[2], 2) << "a title bar above the page";

        // The page's own pixels from the corner on (no menu bar), the buttons from 18/18 on.
        auto at = screen::origin(display(), *own);
        auto colour = [&](int x, int y) { return screen::pixel(display(), { at.x + x, at.y + y }); };
        EXPECT_EQ(colour(0, 0), page_colour);
        EXPECT_EQ(colour(400, 8), page_colour);
        for (int index = 0; index < 3; ++index) {
            SCOPED_TRACE(index);
            int left = WindowButtonsLayout::inset_left + index * (WindowButtonsLayout::size + WindowButtonsLayout::gap);
            int middle = WindowButtonsLayout::inset_top + WindowButtonsLayout::size / 2;
            EXPECT_NE(colour(left + 2, middle), page_colour);
            EXPECT_NE(colour(left + WindowButtonsLayout::size / 2, WindowButtonsLayout::inset_top + 2), page_colour);
            EXPECT_EQ(colour(left - 2, middle), page_colour);
            EXPECT_EQ(colour(left + WindowButtonsLayout::size / 2, WindowButtonsLayout::inset_top - 2), page_colour);
        }
    });
    EXPECT_EQ(code, 0);
}

// The desktop ties windows to the application's entry by their class and shows its icon; a file
// chooser belongs to the window in use, above it and modal to it.
TEST_F(FrameFixture, WindowsCarryTheClassAndTheIconAndChoosersTheirWindow)
{
    app->set_ready_handler([&] { return open("own", WindowFrame::PageTitleArea); });
    std::atomic<int> answers { 0 };
    int code = run_with_user([&] {
        auto plain = shown_window("own");
        ASSERT_TRUE(plain) << "the page was not shown";

        XClassHint hint {};
        ASSERT_TRUE(XGetClassHint(display(), *plain, &hint));
        EXPECT_STREQ(hint.res_name, "com.lumaq.parvel.frametest");
        EXPECT_STREQ(hint.res_class, "com.lumaq.parvel.frametest");
        XFree(hint.res_name);
        XFree(hint.res_class);

        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // Every drawing of the icon, each at its own size, so the desktop shows one made for the
        // size it needs (at scale 2 too) instead of scaling one up.
        ASSERT_EQ(XGetWindowProperty(display(), *plain, XInternAtom(display(), "_NET_WM_ICON", False), 0, 1 << 20,
                      False, XA_CARDINAL, &type, &format, &count, &after, &data),
            Success);
        ASSERT_TRUE(data) << "the window has no icon";
        std::set<long> sizes;
        auto const* words = reinterpret_cast<long const*>(data);
        for (unsigned long at = 0; at + 2 <= count;) {
            EXPECT_EQ(words[at], words[at + 1]) << "not square";
            sizes.insert(words[at]);
            at += 2 + static_cast<unsigned long>(words[at] * words[at + 1]);
        }
        XFree(data);
        std::set<long> drawn;
        for (auto const& picture : config::icon_pictures())
            drawn.insert(picture.size);
        EXPECT_EQ(sizes, drawn);

        app->post_to_main([&] {
            app->show_file_dialog(FileDialog { .kind = FileDialog::Kind::OpenFile, .title = "choose-a-file" },
                [&](std::optional<std::filesystem::path> const&) { ++answers; });
        });
        std::optional<Window> chooser;
        ASSERT_TRUE(test_x11::wait_until(
            [&] {
                auto windows = test_x11::viewable_windows_of(
                    display(), DefaultRootWindow(display()), ::getpid(), "choose-a-file");
                if (!windows.empty())
                    chooser = windows.front();
                return chooser.has_value();
            },
            60s))
            << "no chooser";
        Window owner = 0;
        EXPECT_TRUE(XGetTransientForHint(display(), *chooser, &owner));
        EXPECT_EQ(owner, *plain) << "the chooser does not belong to the window in use";
        EXPECT_TRUE(screen::has_state(display(), *chooser, "_NET_WM_STATE_MODAL"));
        screen::press_key(display(), XK_Escape);
        EXPECT_TRUE(test_x11::wait_until([&] { return answers.load() == 1; }, 30s)) << "the chooser did not answer";
    });
    EXPECT_EQ(code, 0);
}

TEST_F(FrameFixture, ButtonsMaximiseMinimiseAndClose)
{
    app->set_ready_handler([&] { return open("own", WindowFrame::PageTitleArea); });
    int code = run_with_user([&] {
        auto own = shown_window("own");
        ASSERT_TRUE(own) << "the page was not shown";
        auto maximised = [&] {
            return screen::has_state(display(), *own, "_NET_WM_STATE_MAXIMIZED_VERT")
                && screen::has_state(display(), *own, "_NET_WM_STATE_MAXIMIZED_HORZ");
        };

        auto const before = screen::origin(display(), *own);
        screen::click(display(), button_centre(*own, 2));
        EXPECT_TRUE(test_x11::wait_until(maximised, 30s)) << "maximise did not maximise";
        EXPECT_TRUE(test_x11::wait_until([&] { return screen::origin(display(), *own).x == 0; }, 30s));
        screen::click(display(), button_centre(*own, 2));
        EXPECT_TRUE(test_x11::wait_until([&] { return !maximised(); }, 30s)) << "maximise did not restore";
        // The state changes before the window is back in its place: the next click aims at the
        // button where it will stay.
        EXPECT_TRUE(test_x11::wait_until(
            [&] {
                auto const now = screen::origin(display(), *own);
                return now.x == before.x && now.y == before.y;
            },
            30s))
            << "the window did not go back to its place";

        screen::click(display(), button_centre(*own, 1));
        EXPECT_TRUE(
            test_x11::wait_until([&] { return screen::has_state(display(), *own, "_NET_WM_STATE_HIDDEN"); }, 30s))
            << "minimise did not minimise";
        app->post_to_main([this] { (void)app->unminimize_window("own"); });
        ASSERT_TRUE(
            test_x11::wait_until([&] { return !screen::has_state(display(), *own, "_NET_WM_STATE_HIDDEN"); }, 30s));
        ASSERT_TRUE(shown_window("own"));

        // Close asks the close request handler, which hides the window and keeps it.
        screen::click(display(), button_centre(*own, 0));
        EXPECT_TRUE(test_x11::wait_until(
            [&] {
                return test_x11::viewable_windows_of(display(), DefaultRootWindow(display()), ::getpid(), "own")
                    .empty();
            },
            30s));
        EXPECT_EQ(close_requests, 1);
        auto kept = app->post_to_main_and_wait([this] { return app->has_window("own"); });
        EXPECT_TRUE(!kept.is_error() && kept.value());
    });
    EXPECT_EQ(code, 0);
}

TEST_F(FrameFixture, DragStartedByThePageMovesTheWindow)
{
    app->set_ready_handler([&] { return open("own", WindowFrame::PageTitleArea); });
    int code = run_with_user([&] {
        auto own = shown_window("own");
        ASSERT_TRUE(own) << "the page was not shown";
        auto before = screen::origin(display(), *own);
        screen::Point grip { before.x + 400, before.y + 40 };
        screen::click(display(), grip, true);
        ASSERT_TRUE(test_x11::wait_until([&] { return drags.load() == 1; }, 30s)) << "the page did not start a drag";
        for (int step = 1; step <= 10; ++step)
            screen::move_pointer(display(), { grip.x + 15 * step, grip.y + 10 * step });
        screen::release(display());
        EXPECT_TRUE(test_x11::wait_until(
            [&] {
                auto after = screen::origin(display(), *own);
                return std::abs(after.x - before.x - 150) <= 4 && std::abs(after.y - before.y - 100) <= 4;
            },
            30s))
            << "moved from " << before.x << "," << before.y << " to " << screen::origin(display(), *own).x << ","
            << screen::origin(display(), *own).y;
    });
    EXPECT_EQ(code, 0);
}

TEST_F(FrameFixture, ResizesFromItsEdgesDownToTheMinimumSize)
{
    app->set_ready_handler([&] { return open("own", WindowFrame::PageTitleArea); });
    int code = run_with_user([&] {
        auto own = shown_window("own");
        ASSERT_TRUE(own) << "the page was not shown";
        auto size = [&] {
            XWindowAttributes attributes {};
            XGetWindowAttributes(display(), *own, &attributes);
            return screen::Point { attributes.width, attributes.height };
        };
        // The manager takes over the pull once the page's window asked it to: until then the
        // pointer keeps moving, so a motion reaches it.
        // A press that came before the window had laid itself out at its new size is tried again.
        auto pull = [&](screen::Point from, screen::Point to, screen::Point expected) {
            auto at = screen::origin(display(), *own);
            auto now = size();
            test_x11::wait_until(
                [&] {
                    return screen::pixel(display(), { at.x + now.x - 20, at.y + now.y - 20 }) == page_colour;
                },
                30s);
            bool reached = false;
            for (int attempt = 0; attempt < 3 && !reached; ++attempt) {
                screen::click(display(), from, true);
                int wiggle = 0;
                reached = test_x11::wait_until(
                    [&] {
                        screen::move_pointer(display(), { to.x + (wiggle++ % 2), to.y });
                        return std::abs(size().x - expected.x) <= 1 && std::abs(size().y - expected.y) <= 1;
                    },
                    10s);
                if (!reached)
                    screen::release(display());
            }
            screen::move_pointer(display(), to);
            reached = reached
                && test_x11::wait_until([&] { return size().x == expected.x && size().y == expected.y; }, 30s);
            screen::release(display());
            return reached;
        };
        auto at = screen::origin(display(), *own);
        auto start = size();
        screen::Point corner { at.x + start.x - 2, at.y + start.y - 2 };
        EXPECT_TRUE(pull(corner, { corner.x + 100, corner.y + 50 }, { start.x + 100, start.y + 50 }))
            << "now " << size().x << "x" << size().y;

        // Pulled far inwards, it stops at the minimum size.
        auto grown = size();
        corner = { at.x + grown.x - 2, at.y + grown.y - 2 };
        EXPECT_TRUE(pull(corner, { corner.x - 400, corner.y - 400 }, { 900, 600 }))
            << "now " << size().x << "x" << size().y;
    });
    EXPECT_EQ(code, 0);
}

// Every dialog is modal to a shown window of the application and stays above it alone: the window
// it names when that one is shown, else the window in use; never above every window on the
// screen, and free only when no window of the application is shown.
TEST_F(FrameFixture, DialogsBelongToAShownWindowAndStayAboveItAlone)
{
    for (auto const* label : { "first", "second", "hidden" })
        loaded[label] = false;
    app->set_ready_handler([&]() -> Result<void> {
        TRY(open("first", WindowFrame::PageTitleArea));
        TRY(open("second", WindowFrame::PageTitleArea));
        return app->create_window({ .label = "hidden",
            .url = app_page_url("page.html"),
            .title = "hidden",
            .size = { 400, 300 },
            .visible = false });
    });
    std::atomic<int> answers { 0 };
    int code = run_with_user([&] {
        auto first = shown_window("first");
        auto second = shown_window("second");
        ASSERT_TRUE(first && second) << "the pages were not shown";
        // The person uses the second window (an answered dialog gives the focus back to its own).
        auto use_second = [&] {
            app->post_to_main([this] { (void)app->focus_window("second"); });
            return test_x11::wait_until([&] { return screen::active_window(display()) == *second; }, 30s)
                && test_x11::wait_until(
                    [&] {
                        auto taken = app->post_to_main_and_wait([&] { return has_taken_focus(*second); });
                        return !taken.is_error() && taken.value();
                    },
                    30s);
        };

        struct Case {
            char const* name;
            std::string parent;
            bool message; // a message, else a question
            std::optional<Window> owner; // none: free
        };
        Case const cases[] = {
            { "a question for a shown window", "first", false, *first },
            { "a message for a shown window", "first", true, *first },
            { "a question for a hidden window: the one in use", "hidden", false, *second },
            { "a message for nobody: the one in use", "", true, *second },
            { "a question for an unknown window: the one in use", "nobody", false, *second },
        };
        int asked = 0;
        auto ask = [&](std::string const& title, std::string const& parent, bool message) {
            app->post_to_main([&, title, parent, message] {
                if (message)
                    app->show_message_dialog({ .title = title, .message = "?", .parent = parent }, [&] { ++answers; });
                else
                    app->show_confirm_dialog(
                        { .title = title, .message = "?", .confirm_label = "yes", .parent = parent },
                        [&](bool) { ++answers; });
            });
            ++asked;
            std::optional<Window> dialog;
            test_x11::wait_until(
                [&] {
                    auto windows = test_x11::viewable_windows_of(
                        display(), DefaultRootWindow(display()), ::getpid(), title.c_str());
                    if (!windows.empty())
                        dialog = windows.front();
                    return dialog.has_value();
                },
                60s);
            return dialog;
        };
        auto answer = [&](Window dialog) {
            XSetInputFocus(display(), dialog, RevertToParent, CurrentTime);
            XSync(display(), False);
            screen::press_key(display(), XK_Escape);
            return test_x11::wait_until([&] { return answers.load() == asked; }, 30s);
        };
        for (auto const& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(use_second());
            auto dialog = ask(c.name, c.parent, c.message);
            ASSERT_TRUE(dialog) << "no dialog";
            Window owner = 0;
            EXPECT_TRUE(XGetTransientForHint(display(), *dialog, &owner));
            EXPECT_EQ(owner, c.owner.value_or(0));
            EXPECT_TRUE(screen::has_state(display(), *dialog, "_NET_WM_STATE_MODAL"));
            EXPECT_FALSE(screen::has_state(display(), *dialog, "_NET_WM_STATE_ABOVE"));
            ASSERT_TRUE(answer(*dialog)) << "the dialog did not answer";
        }

        // With no window of the application shown, a dialog stands free, above nothing.
        app->post_to_main([this] {
            (void)app->hide_window("first");
            (void)app->hide_window("second");
        });
        ASSERT_TRUE(test_x11::wait_until(
            [&] {
                return test_x11::viewable_windows_of(display(), DefaultRootWindow(display()), ::getpid(), "second")
                    .empty();
            },
            30s));
        auto dialog = ask("a question with no window shown", "first", false);
        ASSERT_TRUE(dialog) << "no dialog";
        Window owner = 0;
        EXPECT_FALSE(XGetTransientForHint(display(), *dialog, &owner) && owner != 0) << owner;
        EXPECT_FALSE(screen::has_state(display(), *dialog, "_NET_WM_STATE_ABOVE"));
        EXPECT_TRUE(answer(*dialog));
    });
    EXPECT_EQ(code, 0);
}
