// The application's own code on real GTK windows and web views under the development
// identifier, on the stand-in home and the real Secret Service: the local home is installed from
// the welcome page and pairs itself with this computer; the preferences window opens the
// computers window, whose page lists that pairing live, starts and stops a desktop share (the
// stand-in's connector runs the capture helper beside the program and receives its frames; the
// test picks the display in the helper's picker) and a share of the dedicated browser, and removes
// the pairing. The confirmation
// dialogs are real GTK dialogs, answered as the user would.
#include "capture/picker_layout.h"
#include "connector/connector_manager.h"
#include "connector/registration.h"
#include "main/gtk_app.h"
#include "main/x11_windows.h"
#include "platform/app_url.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

namespace {

namespace fs = std::filesystem;
using namespace test_gtk;

// The capture helper's picker: a top-level window of its class, viewable.
std::optional<Window> picker_window(Display* display)
{
    std::optional<Window> found;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return found;
    for (unsigned i = 0; i < count && !found; ++i) {
        XClassHint hint {};
        if (!XGetClassHint(display, children[i], &hint))
            continue;
        bool const matches = hint.res_class && std::string_view(hint.res_class) == "parvel-desktop-capture";
        XFree(hint.res_name);
        XFree(hint.res_class);
        XWindowAttributes attributes {};
        if (matches && XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
            found = children[i];
    }
    if (children)
        XFree(children);
    return found;
}

// Clicks the first display in the capture helper's picker, as the user would.
bool pick_first_display()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    Window const root = DefaultRootWindow(display);
    std::optional<Window> window;
    bool const shown = test_x11::wait_until([&] { return (window = picker_window(display)).has_value(); }, 60s);
    if (shown) {
        int monitors = 0;
        if (auto* info = XRRGetMonitors(display, root, True, &monitors))
            XRRFreeMonitors(info);
        auto const layout = capture::picker_layout(static_cast<std::size_t>(std::max(monitors, 1)));
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(display, *window, root, 0, 0, &x, &y, &child);
        XTestFakeMotionEvent(
            display, -1, x + layout.choices.at(0).center_x(), y + layout.choices.at(0).center_y(), CurrentTime);
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
        XSync(display, False);
    }
    XCloseDisplay(display);
    return shown;
}

// The text of the element matched by `selector` in the computers page. The page answers at once;
// the long limit is for a busy machine, where an answer given up on would read as an empty text.
std::string page_text(GtkApp& desktop, std::string const& selector)
{
    auto report = desktop.eval(
        "computers", "(document.querySelector(" + Json(selector).dump() + ") || {}).innerText || ''", 30s);
    return report && report->value("ok", false) && (*report)["value"].is_string()
        ? (*report)["value"].get<std::string>()
        : "";
}

void click(GtkApp& desktop, std::string const& key)
{
    desktop.eval("computers",
        "(() => { const b = document.querySelector('[data-key=\"" + key + "\"]'); if (b) b.click(); return !!b; })()",
        2s);
}

std::vector<Json> connector_events(GtkApp const& desktop, std::string const& kind)
{
    std::vector<Json> found;
    for (auto& event : desktop.home.transcript()) {
        if (event.value("event", "") == kind && event.value("mode", "") == "computer-connector")
            found.push_back(std::move(event));
    }
    return found;
}

}

TEST(ComputersDesktop, PreferencesOpenTheComputersWindowThatSharesTheDesktopAndRemovesThePairing)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no display: run under xvfb-run";
    // The capture helper lies beside the program, as the package places it.
    ASSERT_TRUE(fs::is_regular_file(fs::read_symlink("/proc/self/exe").parent_path() / "parvel-desktop-capture"));
    GtkApp desktop(
        { .application_id = "com.lumaq.parvel.computerstest", .context = { .identifier = "com.lumaq.parvel.dev" } });

    EXPECT_EQ(
        desktop.run(
            [&] {
                ASSERT_TRUE(desktop.page_ready("welcome"));
                auto installed = desktop.call("welcome", "local_server_install",
                    { { "choice", { { "name", "测试者" }, { "email", nullptr }, { "reach", false } } } });
                ASSERT_EQ(installed["ok"], true) << installed;

                // The connect flow's start-up pass pairs this computer with the new local home.
                auto const dir = desktop.home.config_dir() / "computer-connections";
                ASSERT_TRUE(wait_until([&] {
                    auto text = fs::exists(dir / "registrations.json") ? read_file(dir / "registrations.json")
                                                                       : std::string();
                    auto parsed = connector::parse_configuration(text);
                    return !parsed.is_error() && parsed.value().registrations.size() == 1;
                })) <<
                    [&] {
                        auto status = desktop.states.get<connector::ConnectorManager>().state().with(
                            [](connector::ConnectorState& s) { return s.auto_pairing; });
                        return status.is_error() || !status.value()
                            ? std::string("no automatic-pairing status")
                            : status.value()->state + ": " + status.value()->message;
                    }();
                auto const registration
                    = connector::parse_configuration(read_file(dir / "registrations.json")).value().registrations.at(0);
                EXPECT_EQ(registration.name, "这台电脑");

                EXPECT_EQ(desktop.call("welcome", "show_window", { { "name", "prefs" } })["ok"], true);
                ASSERT_TRUE(desktop.page_ready("prefs"));
                auto opened = desktop.call("prefs", "computers_open");
                EXPECT_EQ(opened["ok"], true) << opened;
                EXPECT_TRUE(opened["value"].is_null());
                ASSERT_TRUE(desktop.on_main([&] { return desktop.platform->has_window("computers"); }));
                EXPECT_EQ(desktop.on_main([&] {
                    auto url = desktop.platform->window_url("computers");
                    return url.is_error() ? std::string() : url.release_value();
                }),
                    platform::app_page_url("computers.html"));
                ASSERT_TRUE(desktop.page_ready("computers"));

                // The page lists the pairing and follows its state as the page polls.
                auto const id = registration.home_instance_id;
                EXPECT_TRUE(wait_until([&] {
                    auto text = page_text(desktop, "#computer-list");
                    return text.find("这台电脑") != std::string::npos && text.find("已连接") != std::string::npos;
                })) << page_text(desktop, "#computer-list");
                EXPECT_NE(
                    page_text(desktop, "#auto-pairing").find("已通过本机启动通道登记这台电脑"), std::string::npos);

                // The window's questions belong to it: modal to it, above it alone.
                auto belongs_to_computers = [&](std::string const& title) {
                    std::optional<XWindowLook> question;
                    if (!wait_until([&] {
                            question = desktop.on_main([&] { return x_window_look(title); });
                            return question.has_value();
                        }))
                        return ::testing::AssertionFailure() << "no dialog " << title;
                    auto const window = desktop.on_main([] { return x_window_look("连接的电脑"); });
                    if (!window || question->transient_for != window->window
                        || !question->has_state("_NET_WM_STATE_MODAL") || question->has_state("_NET_WM_STATE_ABOVE"))
                        return ::testing::AssertionFailure() << title << " does not belong to the computers window";
                    return ::testing::AssertionSuccess();
                };

                // A read-only desktop share: the dialog, the helper's picker, frames at the stand-in.
                click(desktop, id + "/desktop");
                EXPECT_TRUE(belongs_to_computers("只读分享显示器"));
                ASSERT_TRUE(desktop.press_dialog("只读分享显示器"));
                ASSERT_TRUE(wait_until([&] { return !connector_events(desktop, "capture_started").empty(); }));
                auto const started = connector_events(desktop, "capture_started").at(0);
                EXPECT_EQ(started["option"], "--share");
                ASSERT_TRUE(pick_first_display()) << [&] {
                    std::string seen;
                    for (auto const& event : desktop.home.transcript()) {
                        if (event.value("mode", "") == "computer-connector" && event.value("event", "") != "stdin")
                            seen += event.dump() + "\n";
                    }
                    return seen;
                }();
                EXPECT_TRUE(wait_until([&] { return connector_events(desktop, "capture_frame").size() >= 2; }));
                for (auto const& frame : connector_events(desktop, "capture_frame")) {
                    EXPECT_EQ(frame["png"], true);
                    EXPECT_GT(frame["bytes"].get<int>(), 0);
                }
                EXPECT_TRUE(wait_until([&] {
                    auto listed = desktop.call("computers", "computers_get");
                    return listed["value"]["computers"][0]["desktopShare"] == "sharing";
                }));
                EXPECT_TRUE(
                    wait_until([&] { return page_text(desktop, "#computer-list").find("停止") != std::string::npos; }));

                // Stopping asks nothing; the helper ends with its input.
                click(desktop, id + "/desktop");
                EXPECT_TRUE(wait_until([&] { return !connector_events(desktop, "capture_exit").empty(); }));
                EXPECT_EQ(connector_events(desktop, "capture_exit").at(0)["code"], 0);
                EXPECT_TRUE(wait_until([&] {
                    auto listed = desktop.call("computers", "computers_get");
                    return listed["value"]["computers"][0]["desktopShare"] == "idle";
                }));

                // The dedicated browser's share: the dialog, the connector told to start, the page saying
                // so; stopping asks nothing.
                auto browser_commands = [&](std::string const& type) {
                    std::size_t count = 0;
                    for (auto const& line : connector_events(desktop, "stdin")) {
                        auto command = Json::parse(line.value("line", ""), nullptr, false);
                        if (command.is_object() && command.value("type", "") == type)
                            ++count;
                    }
                    return count;
                };
                auto browser_share = [&] {
                    return desktop.call("computers", "computers_get")["value"]["computers"][0]["browserShare"];
                };
                click(desktop, id + "/browser");
                ASSERT_TRUE(desktop.press_dialog("分享专用浏览器画面"));
                EXPECT_TRUE(wait_until([&] { return browser_commands("browser_preview_start") == 1; }));
                EXPECT_TRUE(wait_until([&] { return browser_share() == "sharing"; }));
                EXPECT_TRUE(wait_until([&] {
                    return page_text(desktop, "#computer-list").find("专用浏览器正在分享") != std::string::npos;
                })) << page_text(desktop, "#computer-list");
                click(desktop, id + "/browser");
                EXPECT_TRUE(wait_until([&] { return browser_commands("browser_preview_stop") == 1; }));
                EXPECT_TRUE(wait_until([&] { return browser_share() == "idle"; }));

                // Removal, after the user's consent.
                click(desktop, id + "/remove");
                EXPECT_TRUE(belongs_to_computers("移除这台电脑的连接"));
                ASSERT_TRUE(desktop.press_dialog("移除这台电脑的连接"));
                EXPECT_TRUE(wait_until(
                    [&] { return desktop.call("computers", "computers_get")["value"]["computers"].empty(); }));
                auto const after = connector::parse_configuration(read_file(dir / "registrations.json")).value();
                EXPECT_TRUE(after.registrations.empty());
                EXPECT_EQ(after.auto_pair_blocked.at(id), "removed");
                EXPECT_TRUE(wait_until([&] {
                    return page_text(desktop, "#computer-list").find("尚未向任何家登记这台电脑") != std::string::npos;
                })) << page_text(desktop, "#computer-list");
                for (auto const& violation : desktop.home.violations())
                    ADD_FAILURE() << violation;
            },
            200s),
        0);
}
