#include "main/gtk_app.h"

#include "local_home/home_status.h"

#include "backend/backend_state.h"
#include "local_home/home_lifecycle.h"
#include "local_home/home_status.h"
#include "local_home/state.h"
#include "main/connector_wiring.h"
#include "main/consent_poller.h"
#include "main/gray_wiring.h"
#include "main/live_address.h"
#include "main/local_home_wiring.h"
#include "main/managed_states.h"
#include "main/startup.h"
#include "reach/republisher.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace test_gtk {

namespace {

// Evaluates `expression` and reports {tag, ok, value} through the test's command.
std::string report_script(std::string const& tag, std::string const& expression)
{
    // Dumping the tag as JSON quotes and escapes it, so it can sit inside the script as a string
    // literal.
    auto const t = Json(tag).dump();
    // Wrapping the expression in Promise.resolve().then turns a plain value, a promise and a
    // thrown error all into one of the two invoke calls. undefined becomes null because JSON
    // cannot carry it. For example, tag "t3" with "1+1" reports {tag:"t3", ok:true, value:2}.
    return "(() => { const b = window.__parvelBridge; Promise.resolve().then(() => " + expression
        + ").then((v) => b.invoke('test_report', { tag: " + t
        + ", ok: true, value: v === undefined ? null : v }),"
          " (e) => b.invoke('test_report', { tag: "
        + t + ", ok: false, value: String(e) })); })()";
}

}

bool wait_until(std::function<bool()> const& done, std::chrono::milliseconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    // done is checked before the deadline, so a condition that already holds costs no sleep. The
    // default 60 s limit allows about 1200 checks.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(50ms); // polling interval, not a wait for an event
    }
    return true;
}

bool confirm_dialog(std::string const& title)
{
    bool pressed = false;
    // The returned list must be freed, but the windows it points to are not owned by it.
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        // Only a visible dialog whose title matches exactly counts, and the first match in list
        // order wins.
        if (GTK_IS_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window))
            && g_strcmp0(gtk_window_get_title(window), title.c_str()) == 0) {
            // Emitting the accept response has the same effect as pressing the dialog's accept
            // button.
            gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_ACCEPT);
            pressed = true;
            break;
        }
    }
    g_list_free(windows);
    return pressed;
}

bool XWindowLook::has_state(std::string_view name) const
{
    return std::find(states.begin(), states.end(), name) != states.end();
}

std::optional<XWindowLook> x_window_look(std::string const& title)
{
    GtkWindow* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        // There is no break here, so the last matching mapped window in list order is the one
        // kept.
        if (gtk_widget_get_mapped(GTK_WIDGET(window)) && g_strcmp0(gtk_window_get_title(window), title.c_str()) == 0)
            found = window;
    }
    g_list_free(windows);
    auto* surface = found ? gtk_widget_get_window(GTK_WIDGET(found)) : nullptr;
    // A window that is not mapped, or one on a non-X11 backend, has no X properties to read.
    if (!surface || !GDK_IS_X11_WINDOW(surface))
        return std::nullopt;
    auto* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(surface));
    XWindowLook look;
    look.window = GDK_WINDOW_XID(surface);
    Window parent = 0;
    // XGetTransientForHint returns nonzero only when the hint is set; otherwise transient_for
    // stays 0.
    if (XGetTransientForHint(display, look.window, &parent))
        look.transient_for = parent;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    Atom const state = XInternAtom(display, "_NET_WM_STATE", False);
    // Reads up to 64 items of _NET_WM_STATE. Format 32 means each item comes back as an Atom,
    // which is what makes the cast below valid.
    if (XGetWindowProperty(display, look.window, state, 0, 64, False, XA_ATOM, &type, &format, &count, &left, &data)
            == Success
        && data && format == 32) {
        auto const* atoms = reinterpret_cast<Atom const*>(data);
        for (unsigned long i = 0; i < count; ++i) {
            char* name = XGetAtomName(display, atoms[i]);
            if (name)
                look.states.emplace_back(name);
            XFree(name);
        }
    }
    // data is freed even when the format check failed.
    if (data)
        XFree(data);
    return look;
}

void Reports::add(std::string tag, Json report)
{
    std::lock_guard lock(m_mutex);
    // A second report under the same tag replaces the first one.
    m_reports[std::move(tag)] = std::move(report);
    // notify_all wakes every waiter, because each may be waiting for a different tag.
    m_changed.notify_all();
}

std::optional<Json> Reports::wait(std::string const& tag, std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    // The predicate form also catches a report that arrived before the wait began. Reports are
    // never removed, so waiting again for the same tag returns at once.
    if (!m_changed.wait_for(lock, limit, [&] { return m_reports.contains(tag); }))
        return std::nullopt;
    return m_reports[tag];
}

std::string invoke(std::string const& command, Json const& args)
{
    // The command name is JSON-quoted and the arguments become an object literal. The result is an
    // expression yielding the bridge's promise, meant for send() or eval().
    return "window.__parvelBridge.invoke(" + Json(command).dump() + ", " + args.dump() + ")";
}

GtkApp::GtkApp(GtkAppOptions options)
    : context(config::build_app_context(options.context))
{
    // The application ignores SIGPIPE, and so does the test that plays it.
    std::signal(SIGPIPE, SIG_IGN);
    home.write_control(Json::object());
    app::register_managed_states(states, context);
    auto settings = std::make_shared<app::LiveSettings>();
    settings->resources_dir = home.resources();
    settings->app_dirs = support::AppDirs { home.config_dir(), home.data_dir() };
    settings->downloads_dir = home.root() / "Downloads";
    if (options.settings)
        options.settings(*settings);
    states.manage("LiveSettings", std::move(settings));
    // Single-instance and exit-on-SIGTERM are off, and the URL opener succeeds without opening
    // anything. An empty data path keeps web data in memory.
    platform = std::make_unique<platform::GtkPlatform>(platform::GtkPlatformOptions {
        .application_id = options.application_id,
        .single_instance = false,
        .website_data_dir = options.persistent_web_data ? home.root() / "webview" : std::filesystem::path(),
        .app_resources = app::serve_app_page,
        .exit_on_sigterm = false,
        .url_opener = [](std::string const&) -> Result<void> { return {}; },
        .arguments = {},
        .product_name = std::string(context.product_name()),
        .version_text = context.version_text(),
    });
    // The handle takes the platform by reference, so it can only be built once the platform
    // exists.
    handle.emplace(*platform, context, states);
    app::register_local_home_services(*handle);
    auto gray_hooks = app::make_gray_command_hooks(*handle);
    if (options.gray_hooks)
        options.gray_hooks(gray_hooks);
    app::register_command_states(*handle, std::move(gray_hooks));
    app::install_handlers(*handle);
    // The application's reader takes its commands; what it does not know comes here: the
    // command that carries the pages' answers to the test.
    platform->set_command_handler([this](platform::CommandCall& call) {
        // Returning false leaves the call unhandled, so any other name is not answered here.
        if (call.name != "test_report")
            return false;
        // The whole argument object, {tag, ok, value}, is stored; a missing tag files the report
        // under the empty string.
        reports.add(call.args.value("tag", ""), call.args);
        // Resolving with null settles the page's invoke promise, so the reporting script ends.
        call.responder.resolve(nullptr);
        return true;
    });
}

GtkApp::~GtkApp()
{
    // Connectors stop first, then the backend stops watching before it stops the home.
    app::stop_all_connectors(*handle);
    states.get<backend::Backend>().stop_watching();
    states.get<backend::Backend>().stop_home();
}

int GtkApp::run(std::function<void()> drive, std::chrono::seconds limit)
{
    // ended tells the watchdog that the loop has returned; driven tells the main thread that the
    // driver has finished its teardown.
    std::atomic<bool> ended { false };
    std::atomic<bool> driven { false };
    std::thread driver([&] {
        drive();
        // A connect worker borrows the states, may need the loop and may start a poller: it
        // ends first. Pollers and republishers end once the live address changes.
        auto& workers = platform->workers();
        EXPECT_TRUE(wait_until([&] {
            return workers.running(local_home::connect_worker_name) == 0
                && workers.running(local_home::tailnet_check_worker_name) == 0;
        }));
        states.get<app::LiveAddress>().set_live_address("", 0);
        EXPECT_TRUE(wait_until([&] { return workers.running(reach::republisher_worker_name) == 0; }));
        driven = true;
        // Exit code 0 here, unless the watchdog has already ended the loop with 99.
        platform->exit(0);
    });
    std::thread watchdog([&] {
        // The watchdog checks every 50 ms, so the 99 exit can come up to one interval after the
        // limit.
        if (!wait_until([&] { return ended.load(); }, limit))
            platform->exit(99);
    });
    int const code = platform->run();
    ended = true;
    // After this is set, later on_main calls return a default value at once instead of posting to
    // a loop that is gone.
    m_loop_ended = true;
    watchdog.join();
    // A call the driver made before the loop ended is still answered here, rather than after
    // its whole limit; later ones answer at once (on_main).
    while (!driven) {
        // A non-blocking iteration still dispatches main-thread posts the driver made before the
        // loop ended; it sleeps only when nothing was pending.
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(10ms); // polling interval, not a wait for an event
    }
    driver.join();
    return code;
}

std::string GtkApp::send(std::string const& label, std::string const& expression)
{
    std::string tag;
    {
        std::lock_guard lock(m_tags_mutex);
        // Tags run "t1", "t2", and so on. The counter is locked because several threads may call
        // send at once.
        tag = "t" + std::to_string(++m_tags);
    }
    // The lambda's result is not checked, so a missing window or a failed evaluation still returns
    // the tag, and eval then times out.
    on_main([this, label, script = report_script(tag, expression)] {
        return platform->has_window(label) && !platform->evaluate_script(label, script).is_error();
    });
    return tag;
}

std::optional<Json> GtkApp::eval(
    std::string const& label, std::string const& expression, std::chrono::milliseconds limit)
{
    return reports.wait(send(label, expression), limit);
}

std::optional<Json> GtkApp::eval_until(std::string const& label, std::string const& expression,
    std::function<bool(Json const&)> const& accept, std::chrono::milliseconds limit)
{
    std::optional<Json> outcome;
    // Each try waits up to 10 s under a fresh tag and is retried every 50 ms until accept holds or
    // the limit passes.
    bool const accepted
        = wait_until([&] { return (outcome = eval(label, expression, 10s)) && accept(*outcome); }, limit);
    // An outcome that was never accepted is dropped.
    return accepted ? outcome : std::nullopt;
}

Json GtkApp::call(std::string const& label, std::string const& command, Json const& args)
{
    // The outcome is the whole report, so callers read its "ok" and "value".
    auto outcome = eval(label, invoke(command, args), 120s);
    EXPECT_TRUE(outcome) << command;
    // The fallback has the shape of a failed report, so indexing ["ok"] still gives false.
    return outcome.value_or(Json { { "ok", false }, { "value", "no answer" } });
}

bool GtkApp::page_ready(std::string const& label)
{
    return wait_until([&] {
        // 500 ms per try lets a page that has not loaded yet, and so sends no report, be retried
        // quickly.
        auto ready = eval(label, "document.readyState === 'complete' && !!window.__parvelBridge", 500ms);
        return ready && (*ready)["value"] == true;
    });
}

bool GtkApp::press_dialog(std::string const& title)
{
    // confirm_dialog calls GTK, so each try is posted to the main thread.
    return wait_until([&] { return on_main([title] { return confirm_dialog(title); }); }, 30s);
}

std::string GtkApp::phase()
{
    return states.get<local_home::State>().phase();
}

std::optional<std::uint16_t> GtkApp::home_port()
{
    return states.get<backend::Backend>().running_home_port();
}

bool GtkApp::settled_on(std::string const& wanted)
{
    if (phase() != wanted)
        return false;
    // If the gate cannot be taken, a connect flow holds it. When it can be taken, it is released
    // again as soon as this returns.
    std::unique_lock gate(states.get<local_home::State>().connection_gate, std::try_to_lock);
    return gate.owns_lock();
}

std::size_t GtkApp::server_starts() const
{
    std::size_t count = 0;
    // Only "start" events whose mode is "server" are counted.
    for (auto const& start : home.events("start"))
        count += start.value("mode", "") == "server" ? 1 : 0;
    return count;
}

std::string GtkApp::live_url()
{
    // GTK is queried on the main thread; a missing live window or a failed lookup answers empty.
    return on_main([this]() -> std::string {
        if (!platform->has_window("live"))
            return {};
        auto url = platform->window_url("live");
        return url.is_error() ? std::string() : url.release_value();
    });
}

}
