/*
 * Backs the platform with one GtkApplication and one WebKit view per labelled window. The
 * constructor builds the application and connects its startup, activate and open signals, and
 * do_run then enters its loop. GTK and WebKit signal handlers find the window's label from the
 * widget, view or content manager, drop the event when there is none, and pass it through Impl to
 * the Platform's on_* hooks. Posted work reaches the main loop through GtkMainQueue. The
 * destructor closes that queue before it forgets and destroys the windows, removes the timers and
 * releases the application and the web context.
 */
#include "platform/gtk/gtk_impl.h"

#include "platform/app_url.h"
#include "platform/bridge_script.h"
#include "platform/gtk/frame_probe.h"
#include "platform/texts.h"

#include <glib-unix.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

namespace platform {

// --- main queue --------------------------------------------------------------------------------

namespace {

// The idle source's callback: the source stays installed while run_waiting reports more work;
// otherwise GLib removes it, which matches run_waiting having already set m_source back to zero.
gboolean run_posted(gpointer data)
{
    return static_cast<GtkMainQueue*>(data)->run_waiting() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// Every failure raised in this file carries ErrorCode::Failed, with the given text and detail kept
// as the error's two parts.
Error gtk_failure(std::string_view user_text, std::string detail)
{
    return Error::make(ErrorCode::Failed, std::string(user_text), std::move(detail));
}

}

// The idle source holds `this` as its data, so it must be removed before the queue goes; close()
// does that and drops whatever still waits.
GtkMainQueue::~GtkMainQueue()
{
    close();
}

// A post after close() is dropped without notice. Only the first task queued while no source runs
// adds an idle source; later tasks wait for that same source. Example: three posts in a row add
// one source, and one run_waiting call runs all three.
void GtkMainQueue::post(std::function<void()> task)
{
    std::lock_guard lock(m_mutex);
    if (m_closed)
        return;
    m_tasks.push_back(std::move(task));
    if (m_source == 0)
        m_source = g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, this, nullptr);
}

// The tasks are swapped out under the lock and run without it, so a task can post again without
// deadlocking. Each task is cleared after it runs, so its captures are released before the next
// task starts.
bool GtkMainQueue::run_waiting()
{
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard lock(m_mutex);
        tasks.swap(m_tasks);
    }
    // What a task posts waits for the next round.
    for (auto& task : tasks) {
        task();
        task = nullptr;
    }
    // m_source is cleared under the same lock that checks for new tasks. A post that races with
    // this either sees a live source, and its task runs on the returned true, or sees zero and
    // adds a new source.
    std::lock_guard lock(m_mutex);
    if (!m_tasks.empty())
        return true;
    m_source = 0;
    return false;
}

// Once m_closed is set, post refuses everything. The waiting tasks and the source id are taken
// under the lock, and the source is removed outside it.
void GtkMainQueue::close()
{
    std::deque<std::function<void()>> dropped;
    guint source = 0;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        dropped.swap(m_tasks);
        source = std::exchange(m_source, 0);
    }
    if (source != 0)
        g_source_remove(source);
    // Destroyed outside the lock: a dropped task's captures may post (and be refused).
}

// --- lookups -----------------------------------------------------------------------------------

GtkPlatform::Impl::Window* GtkPlatform::Impl::find(std::string const& label)
{
    // Returns nullptr for a label that has no window, for example one that forget_window has
    // already erased.
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
}

GtkPlatform::Impl::Window const* GtkPlatform::Impl::find(std::string const& label) const
{
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
}

// A linear scan over the windows, here and in the next two lookups. No match means the object is
// not, or is no longer, one of ours, and callers then drop the event.
std::optional<std::string> GtkPlatform::Impl::label_of_window(GtkWidget* widget) const
{
    for (auto const& [label, window] : windows) {
        if (window.window == widget)
            return label;
    }
    return std::nullopt;
}

std::optional<std::string> GtkPlatform::Impl::label_of_view(WebKitWebView* view) const
{
    for (auto const& [label, window] : windows) {
        if (window.view == view)
            return label;
    }
    return std::nullopt;
}

std::optional<std::string> GtkPlatform::Impl::label_of_content(WebKitUserContentManager* content) const
{
    for (auto const& [label, window] : windows) {
        if (window.content.get() == content)
            return label;
    }
    return std::nullopt;
}

// --- app pages ---------------------------------------------------------------------------------

namespace {

// "parvel-app://localhost/a/b?q#f" gives "/a/b?q".
std::string path_with_query(std::string_view uri)
{
    auto scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos)
        return "/";
    auto rest = uri.substr(scheme_end + 3);
    auto path_start = rest.find_first_of("/?#");
    if (path_start == std::string_view::npos)
        return "/";
    rest.remove_prefix(path_start);
    rest = rest.substr(0, rest.find('#'));
    std::string path(rest);
    if (path.empty() || path.front() != '/')
        path.insert(path.begin(), '/');
    return path;
}

void on_app_page_request(WebKitURISchemeRequest* request, gpointer data)
{
    static_cast<GtkPlatform::Impl*>(data)->serve_app_page(request);
}

}

// Refuses with PERMISSION_DENIED unless both the view's current page and the requested URI
// qualify. Otherwise it asks options.app_resources for the path and query, and answers 200, or 404
// for the empty placeholder.
void GtkPlatform::Impl::serve_app_page(WebKitURISchemeRequest* request)
{
    // Only a window of ours that shows one of our pages (or is on its way to one) is served: a
    // home's page in the live window must not load the application's own scripts and pages.
    auto* view = webkit_uri_scheme_request_get_web_view(request);
    // The view must belong to a window in `windows`. Its shown URI, not the request's origin,
    // decides whether any application page is served.
    char const* shown = view && label_of_view(view) ? webkit_web_view_get_uri(view) : nullptr;
    if (!shown || !is_app_local_url(shown)) {
        g_autoptr(GError) refused
            = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not an application page");
        webkit_uri_scheme_request_finish_error(request, refused);
        return;
    }
    std::optional<AppResource> resource;
    char const* host_check = webkit_uri_scheme_request_get_uri(request);
    // Resources are only asked for when the requested URI is itself application-local; a missing
    // callback or a non-local URI falls through to the placeholder.
    if (options.app_resources && is_app_local_url(host_check ? host_check : ""))
        resource = options.app_resources(path_with_query(host_check));
    if (!resource)
        resource = AppResource { .body = {}, .media_type = "text/plain", .headers = {} };
    // found is false only for exactly the placeholder's shape: text/plain, an empty body and no
    // headers. A resource that app_resources returns in that same shape is therefore also answered
    // with 404.
    bool found = resource->media_type != "text/plain" || !resource->body.empty() || !resource->headers.empty();

    // g_bytes_new copies the body. The memory stream keeps its own reference, so the g_autoptr
    // releases only ours once the function returns.
    g_autoptr(GBytes) bytes = g_bytes_new(resource->body.data(), resource->body.size());
    auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    auto response = GRef<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(resource->body.size())));
    webkit_uri_scheme_response_set_content_type(response.get(), resource->media_type.c_str());
    webkit_uri_scheme_response_set_status(response.get(), found ? 200 : 404, found ? "OK" : "Not Found");
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (auto const& [name, value] : resource->headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    // Replaced after the application's headers are appended, so Content-Type always matches
    // media_type even if the headers named another type.
    soup_message_headers_replace(headers, "Content-Type", resource->media_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes the headers over
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// --- downloads ---------------------------------------------------------------------------------

namespace {

// The download is cancelled when it comes from no view of ours, has no request URI, gets no
// destination from the platform, or its path cannot become a file URI, which happens for a
// relative path. The handler returns TRUE on every path, so WebKit never picks a destination of
// its own.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data)
{
    auto* impl = static_cast<GtkPlatform::Impl*>(data);
    auto* view = webkit_download_get_web_view(download);
    auto label = view ? impl->label_of_view(view) : std::nullopt;
    auto* request = webkit_download_get_request(download);
    char const* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    std::optional<std::filesystem::path> destination;
    if (label && uri)
        destination = impl->decide_download(*label, uri, suggested ? suggested : "");
    if (!destination) {
        webkit_download_cancel(download);
        return TRUE;
    }
    g_autofree char* destination_uri = g_filename_to_uri(destination->c_str(), nullptr, nullptr);
    if (!destination_uri) {
        webkit_download_cancel(download);
        return TRUE;
    }
    // The chosen path is never overwritten; whatever WebKit does when the file exists is left to
    // WebKit.
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, destination_uri);
    return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data)
{
    // Every download reports to the same Impl, which still owns the context that announced it.
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
}

}

// Builds the web context once, at the first of on_startup or do_create_window. An empty
// website_data_dir gives an ephemeral data manager that keeps nothing on disk. Otherwise data goes
// in that directory and the cache in its "cache" subdirectory. The application scheme is served by
// serve_app_page and marked secure and CORS-enabled. The download-started handler takes `this` as
// data so the destructor can disconnect it by that data.
void GtkPlatform::Impl::ensure_context()
{
    if (context)
        return;
    GRef<WebKitWebsiteDataManager> manager;
    if (options.website_data_dir.empty()) {
        manager = GRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new_ephemeral());
    } else {
        auto data = options.website_data_dir.string();
        auto cache = (options.website_data_dir / "cache").string();
        manager = GRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
            "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    }
    context = GRef<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
    auto scheme = std::string(app_scheme);
    webkit_web_context_register_uri_scheme(context.get(), scheme.c_str(), on_app_page_request, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    g_signal_connect(context.get(), "download-started", G_CALLBACK(on_download_started), this);
}

// --- application -------------------------------------------------------------------------------

namespace {

// SIGTERM quits with exit code 0; G_SOURCE_CONTINUE leaves the signal source installed.
gboolean on_sigterm(gpointer data)
{
    static_cast<GtkPlatform::Impl*>(data)->quit(0);
    return G_SOURCE_CONTINUE;
}

// A picture the options give as a PNG file; none when it does not decode.
GRef<GdkPixbuf> decode_png(std::vector<std::uint8_t> const& png)
{
    auto loader = GRef<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader)
        return {};
    bool const written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr);
    // Closed whatever the write did: a loader must be closed before it goes.
    if (!gdk_pixbuf_loader_close(loader.get(), nullptr) || !written)
        return {};
    // The loader owns the pixbuf it returns, so a reference is added before the loader is
    // released.
    auto* picture = gdk_pixbuf_loader_get_pixbuf(loader.get());
    return picture ? GRef<GdkPixbuf>::retain(picture) : GRef<GdkPixbuf> {};
}

// Runs once, before the first activate or open. It sets the window class, makes the context,
// builds the menu bar and installs the decoded icons as every window's default. The hold keeps the
// application alive with no windows open until g_application_quit.
void on_startup(GApplication*, gpointer data)
{
    auto* impl = static_cast<GtkPlatform::Impl*>(data);
    gdk_set_program_class(impl->options.application_id.c_str());
    impl->ensure_context();
    impl->install_menu();
    if (!impl->icons.empty()) {
        // The list only borrows the pixbufs, which impl->icons keeps; freeing the list leaves them
        // alone.
        GList* list = nullptr;
        for (auto const& icon : impl->icons)
            list = g_list_append(list, icon.get());
        gtk_window_set_default_icon_list(list);
        g_list_free(list);
    }
    if (impl->options.exit_on_sigterm)
        g_unix_signal_add(SIGTERM, on_sigterm, impl);
    g_application_hold(G_APPLICATION(impl->app.get()));
}

void on_activate(GApplication*, gpointer data)
{
    static_cast<GtkPlatform::Impl*>(data)->activate();
}

// Files without a URI are skipped; open_urls is called even when none remain.
void on_open(GApplication*, GFile** files, gint count, gchar*, gpointer data)
{
    std::vector<std::string> urls;
    for (gint i = 0; i < count; ++i) {
        g_autofree char* uri = g_file_get_uri(files[i]);
        if (uri)
            urls.emplace_back(uri);
    }
    static_cast<GtkPlatform::Impl*>(data)->open_urls(std::move(urls));
}

}

// One GtkMainQueue is shared by the Platform base and Impl. Icons that fail to decode are skipped.
// HANDLES_OPEN makes files and links given at launch arrive through "open"; without
// single_instance, NON_UNIQUE gives each launch an application of its own. All three handlers take
// the Impl as data.
GtkPlatform::GtkPlatform(GtkPlatformOptions options)
    : Platform(std::make_shared<GtkMainQueue>(), options.limits)
    , m_impl(std::make_unique<Impl>(*this, std::move(options), std::static_pointer_cast<GtkMainQueue>(main_queue())))
{
    // Every window's class (WM_CLASS) is the identifier, as the desktop entry's StartupWMClass
    // says, so the desktop ties the windows to the entry and its icon; the class follows at start-up,
    // once GTK no longer sets its own.
    g_set_prgname(m_impl->options.application_id.c_str());
    for (auto const& png : m_impl->options.icon_pngs) {
        if (auto icon = decode_png(png))
            m_impl->icons.push_back(std::move(icon));
    }
    GApplicationFlags flags = G_APPLICATION_HANDLES_OPEN;
    if (!m_impl->options.single_instance)
        flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
    m_impl->app = GRef<GtkApplication>::adopt(gtk_application_new(m_impl->options.application_id.c_str(), flags));
    g_signal_connect(m_impl->app.get(), "startup", G_CALLBACK(on_startup), m_impl.get());
    g_signal_connect(m_impl->app.get(), "activate", G_CALLBACK(on_activate), m_impl.get());
    g_signal_connect(m_impl->app.get(), "open", G_CALLBACK(on_open), m_impl.get());
}

// After shut_down, the queue is closed so no posted task runs against a half-gone platform.
GtkPlatform::~GtkPlatform()
{
    shut_down();
    m_impl->queue->close();
    // Each window is forgotten before its widget is destroyed, so the destroy signal no longer
    // reaches on_destroy and on_window_destroyed is never called here.
    while (!m_impl->windows.empty()) {
        auto it = m_impl->windows.begin();
        auto* widget = it->second.window;
        m_impl->forget_window(it);
        gtk_widget_destroy(widget);
    }
    // Removing a timer's source makes GLib call free_timer, which deletes its TimerTask.
    for (auto source : std::exchange(m_impl->timers, {}))
        g_source_remove(source);
    m_impl->app.reset();
    m_impl->icons.clear();
    if (m_impl->context) {
        // Disconnects the download-started handler, which holds the Impl pointer, before the
        // context reference is dropped.
        g_signal_handlers_disconnect_by_data(m_impl->context.get(), m_impl.get());
        m_impl->context.reset();
    }
}

// The first activation reports readiness; every later one becomes a Reopen event carrying whether
// any window is visible.
void GtkPlatform::Impl::activate()
{
    if (!activated) {
        activated = true;
        self.on_ready();
        return;
    }
    self.on_run_event(
        RunEvent { .kind = RunEvent::Kind::Reopen, .urls = {}, .has_visible_window = self.has_visible_window() });
}

void GtkPlatform::Impl::open_urls(std::vector<std::string> urls)
{
    // When links arrive before any activate, readiness is still reported first, so on_ready always
    // comes before the first run event.
    if (!activated) {
        activated = true;
        self.on_ready();
    }
    self.on_run_event(
        RunEvent { .kind = RunEvent::Kind::OpenUrls, .urls = std::move(urls), .has_visible_window = false });
}

void GtkPlatform::Impl::menu_chosen(std::string const& id)
{
    self.on_menu(id);
}

// The code is stored for do_run to return once g_application_run comes back.
void GtkPlatform::Impl::quit(int code)
{
    exit_code = code;
    g_application_quit(G_APPLICATION(app.get()));
}

std::optional<std::filesystem::path> GtkPlatform::Impl::decide_download(
    std::string const& label, std::string const& url, std::string const& suggested)
{
    return self.on_download(label, url, suggested);
}

int GtkPlatform::do_run()
{
    // GApplication refuses options it does not know and ends the process, and answers its own
    // (--help, --gapplication-service): only links reach it, so any option starts us normally.
    std::vector<char*> argv;
    for (auto& argument : m_impl->options.arguments) {
        if (argv.empty() || !argument.starts_with('-'))
            argv.push_back(argument.data());
    }
    // With no arguments at all, the application id stands as the program name. The trailing null
    // is not counted in argc.
    if (argv.empty())
        argv.push_back(m_impl->options.application_id.data());
    argv.push_back(nullptr);
    int status = g_application_run(G_APPLICATION(m_impl->app.get()), static_cast<int>(argv.size() - 1), argv.data());
    // A nonzero status from the loop wins only when no exit code was set. Example: quit(3) returns
    // 3 whatever the status; status 1 with no quit returns 1.
    if (status != 0 && m_impl->exit_code == 0)
        return status;
    return m_impl->exit_code;
}

void GtkPlatform::do_exit(int code)
{
    m_impl->quit(code);
}

namespace {

// A running timer's state, owned by GLib from g_timeout_add_full until free_timer deletes it;
// source is its id in impl->timers.
struct TimerTask {
    GtkPlatform::Impl* impl;
    std::function<bool()> tick;
    guint source = 0;
};

gboolean run_timer(gpointer data)
{
    auto* task = static_cast<TimerTask*>(data);
    // A tick that returns false ends the timer: its id leaves the set and GLib removes the source,
    // calling free_timer.
    if (task->tick())
        return G_SOURCE_CONTINUE;
    task->impl->timers.erase(task->source);
    return G_SOURCE_REMOVE;
}

void free_timer(gpointer data)
{
    delete static_cast<TimerTask*>(data);
}

}

void GtkPlatform::do_start_timer(std::chrono::milliseconds interval, std::function<bool()> tick)
{
    auto* task = new TimerTask { m_impl.get(), std::move(tick) };
    // The interval is clamped to guint's range: a negative interval becomes 0, and anything above
    // G_MAXUINT milliseconds becomes G_MAXUINT.
    auto const milliseconds
        = static_cast<guint>(std::clamp<std::chrono::milliseconds::rep>(interval.count(), 0, G_MAXUINT));
    task->source = g_timeout_add_full(G_PRIORITY_DEFAULT, milliseconds, run_timer, task, free_timer);
    m_impl->timers.insert(task->source);
}

void GtkPlatform::do_set_app_menu(Submenu const& menu)
{
    // The menu is kept as well as installed, so the menu bar can be rebuilt from it later.
    m_impl->menu = menu;
    m_impl->install_menu();
}

// --- windows -----------------------------------------------------------------------------------

namespace {

gboolean on_delete_event(GtkWidget* widget, GdkEvent*, gpointer data)
{
    auto* impl = static_cast<GtkPlatform::Impl*>(data);
    auto label = impl->label_of_window(widget);
    if (!label)
        return FALSE;
    // TRUE keeps the window; FALSE, including for a widget we do not know, lets GTK destroy it.
    return impl->close_requested(*label) == CloseVerdict::Keep ? TRUE : FALSE;
}

// Runs after the window and its page had the key: the web view hands a key back to the window
// only when its page did not take it (an open list or a page's own handler keeps Esc).
gboolean on_escape_closes(GtkWidget* widget, GdkEventKey* event, gpointer)
{
    // Any modifier held, for example Shift+Esc, leaves the key alone.
    if (event->keyval != GDK_KEY_Escape || (event->state & gtk_accelerator_get_default_mod_mask()) != 0)
        return FALSE;
    // As the window's own close button: the close request handler decides.
    gtk_window_close(GTK_WINDOW(widget));
    return TRUE;
}

void on_destroy(GtkWidget* widget, gpointer data)
{
    auto* impl = static_cast<GtkPlatform::Impl*>(data);
    // forget_window disconnects this handler, so only windows still in the map get here.
    if (auto label = impl->label_of_window(widget))
        impl->destroyed(*label);
}

// A navigation waiting for the answer of the frame probe.
struct NavigationProbe {
    GtkPlatform::Impl* impl;
    std::string label;
    GRef<WebKitPolicyDecision> decision;
    std::string url;
    GRef<GCancellable> cancellable;
};

void on_probe_answered(GObject* source, GAsyncResult* result, gpointer data)
{
    // The probe is freed on every path. The result is finished before the cancellation check so
    // its error is consumed either way.
    std::unique_ptr<NavigationProbe> probe(static_cast<NavigationProbe*>(data));
    g_autoptr(GError) error = nullptr;
    g_autoptr(JSCValue) value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    // A forgotten window has cancelled `probes`: the navigation is refused without touching a
    // window that is gone.
    if (g_cancellable_is_cancelled(probe->cancellable.get())) {
        webkit_policy_decision_ignore(probe->decision.get());
        return;
    }
    // No answer (no document to ask): the safe side is the sub-frame's.
    bool top = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
    probe->impl->decide_navigation(
        probe->label, probe->decision.get(), probe->url, top ? FrameKind::Main : FrameKind::Sub);
}

gboolean on_decide_policy(
    WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    // Decisions taken here return TRUE so WebKit waits for them; any other decision type returns
    // FALSE and gets WebKit's default.
    auto* impl = static_cast<GtkPlatform::Impl*>(data);
    auto label = impl->label_of_view(view);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // No page opens a window: neither window.open nor a link with a new-window target.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // A view we do not know, or no longer know, is never allowed to navigate.
    if (!label) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Not null: the label was just found in the same map.
    auto* window = impl->find(*label);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action
            = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        auto* request = webkit_navigation_action_get_request(action);
        std::string url = webkit_uri_request_get_uri(request);
        // Before the first commit, every navigation is decided at once as the top frame's.
        if (!window->committed) {
            impl->decide_navigation(*label, decision, url, FrameKind::Main);
            return TRUE;
        }
        // WebKitGTK 2.50 does not say here which frame navigates, so the decision waits for the
        // top frame to tell (frame_probe.h); no request leaves before it is taken.
        auto question = frame_probe_question(url);
        auto world = std::string(frame_probe_world);
        auto* probe = new NavigationProbe { impl, *label, GRef<WebKitPolicyDecision>::retain(decision), url,
            GRef<GCancellable>::retain(window->probes.get()) };
        webkit_web_view_evaluate_javascript(view, question.c_str(), static_cast<gssize>(question.size()), world.c_str(),
            nullptr, window->probes.get(), on_probe_answered, probe);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        // An attachment, or anything WebKit cannot show, becomes a download, which the window's
        // download handler decides.
        auto* response = webkit_response_policy_decision_get_response(response_decision);
        auto* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
        char const* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
        // Matches case-insensitively on the first ten characters, so "Attachment; filename=a.pdf"
        // downloads.
        bool attachment = disposition && g_ascii_strncasecmp(disposition, "attachment", 10) == 0;
        if (attachment || !webkit_response_policy_decision_is_mime_type_supported(response_decision))
            webkit_policy_decision_download(decision);
        else
            webkit_policy_decision_use(decision);
        return TRUE;
    }
    return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
{
    auto* impl = static_cast<GtkPlatform::Impl*>(data);
    auto label = impl->label_of_view(view);
    if (!label)
        return;
    char const* uri = webkit_web_view_get_uri(view);
    std::string url = uri ? uri : "";
    // The commit enables frame probing in on_decide_policy. Start and finish are both reported
    // with the view's current URI, or an empty one when it has none.
    if (event == WEBKIT_LOAD_COMMITTED) {
        impl->find(*label)->committed = true;
        impl->page_load(*label, PageLoad { url, PageLoadStage::Started });
    } else if (event == WEBKIT_LOAD_FINISHED) {
        impl->page_load(*label, PageLoad { url, PageLoadStage::Finished });
    }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer)
{
    // Returning null makes no view, in line with the new-window decisions being ignored.
    return nullptr;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data)
{
    auto* impl = static_cast<GtkPlatform::Impl*>(data);
    auto label = impl->label_of_view(view);
    // We end a web process only on purpose.
    if (!label || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
        return;
    impl->web_process_ended(*label);
}

// Asks the page's string for its length (in UTF-16 units, each at most three bytes of UTF-8),
// so that a flood is refused before any of it is converted.
bool may_convert(JSCValue* value)
{
    // Anything but a string is refused. The length is read as a property of the JavaScript value,
    // so nothing is converted yet, and a length over bridge_message_limit refuses the message.
    if (!jsc_value_is_string(value))
        return false;
    g_autoptr(JSCValue) length = jsc_value_object_get_property(value, "length");
    return jsc_value_is_number(length) && jsc_value_to_double(length) <= static_cast<double>(bridge_message_limit);
}

// Only for windows made with title_from_page: an application page's title becomes the window's.
void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer data)
{
    auto* impl = static_cast<GtkPlatform::Impl*>(data);
    auto label = impl->label_of_view(view);
    char const* uri = webkit_web_view_get_uri(view);
    char const* title = webkit_web_view_get_title(view);
    // Only our own view, showing an application-local page with a non-empty title, renames its
    // window; any other page's title never reaches it.
    if (!label || !uri || !is_app_local_url(uri) || !title || !*title)
        return;
    gtk_window_set_title(GTK_WINDOW(impl->find(*label)->window), title);
}

// The message is taken here as text, and nothing more: it is read off the main thread. Nothing
// of WebKit's JavaScript values outlives the handler, and the answer goes back by script
// (do_answer_call), not through the message. The text stays in the buffer JavaScriptCore
// converts it into, uncopied: for a large message that costs the main thread a fraction of a
// conversion into a C string.
void on_script_message(WebKitUserContentManager* content, WebKitJavascriptResult* result, gpointer data)
{
    auto* impl = static_cast<GtkPlatform::Impl*>(data);
    // The content manager is per window, so it names the window the message came from.
    auto label = impl->label_of_content(content);
    if (!label)
        return;
    auto* value = webkit_javascript_result_get_js_value(result);
    // A refused or failed conversion drops the message with no reply.
    auto* bytes = may_convert(value) ? jsc_value_to_string_as_bytes(value) : nullptr;
    if (!bytes)
        return;
    gsize size = 0;
    auto const* text = static_cast<char const*>(g_bytes_get_data(bytes, &size));
    // The shared pointer's deleter unrefs the GBytes only when the last copy of the MessageText
    // goes, so the text stays valid however long any holder keeps it.
    impl->bridge_message(*label,
        MessageText {
            .bytes = std::shared_ptr<char const>(text, [bytes](char const*) { g_bytes_unref(bytes); }), .size = size });
}

}

CloseVerdict GtkPlatform::Impl::close_requested(std::string const& label)
{
    return self.on_close_request(label);
}

void GtkPlatform::Impl::destroyed(std::string const& label)
{
    // A label already forgotten, for example by the destructor, is not reported again.
    auto it = windows.find(label);
    if (it == windows.end())
        return;
    // Forgotten before the hook runs, so on_window_destroyed sees the window already gone from
    // `windows`.
    forget_window(it);
    self.on_window_destroyed(label);
}

void GtkPlatform::Impl::forget_window(std::map<std::string, Window>::iterator it)
{
    auto& window = it->second;
    // Disconnects every handler given this Impl on the window, the view and the content manager,
    // so signals raised while the widget is torn down reach nothing of ours.
    g_signal_handlers_disconnect_by_data(window.window, this);
    g_signal_handlers_disconnect_by_data(window.view, this);
    g_signal_handlers_disconnect_by_data(window.content.get(), this);
    // Wakes any waiting on_probe_answered into its cancelled branch, which ignores the decision.
    g_cancellable_cancel(window.probes.get());
    windows.erase(it);
}

NavigationVerdict GtkPlatform::Impl::navigation(std::string const& label, NavigationRequest const& request)
{
    return self.on_navigation(label, request);
}

void GtkPlatform::Impl::decide_navigation(
    std::string const& label, WebKitPolicyDecision* decision, std::string const& url, FrameKind frame)
{
    // Allow uses the decision; every other verdict ignores it first.
    auto verdict = navigation(label, NavigationRequest { url, frame });
    if (verdict == NavigationVerdict::Allow) {
        webkit_policy_decision_use(decision);
        return;
    }
    webkit_policy_decision_ignore(decision);
    // Only a top-frame navigation gets here (the platform cancels a sub-frame's). The filter
    // chose the scheme; the address goes to the system as it is, once, and before anything
    // the filter queued for later (such as closing the window).
    if (verdict == NavigationVerdict::OpenInBrowser)
        (void)open_externally(url);
}

void GtkPlatform::Impl::page_load(std::string const& label, PageLoad const& load)
{
    self.on_page_load(label, load);
}

void GtkPlatform::Impl::web_process_ended(std::string const& label)
{
    // The next document is a first one again: there is nothing to ask about frames until it commits.
    find(label)->committed = false;
    self.on_web_process_ended(label);
}

void GtkPlatform::Impl::bridge_message(std::string const& label, MessageText text)
{
    self.on_bridge_message(label, std::move(text));
}

Result<void> GtkPlatform::Impl::open_externally(std::string const& url)
{
    return self.do_open_url(url);
}

Result<void> GtkPlatform::do_create_window(WindowOptions const& options, WindowScripts const& scripts)
{
    m_impl->ensure_context();
    // Each window has its own content manager, so its scripts and message handler reach that
    // window's view alone.
    auto owned_content = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    auto* content = owned_content.get();
    auto add_script = [content](std::string const& source, char const* world) {
        // Every script is injected into the top frame only, at document start: page scripts in the
        // page's world, the probe and the bridge each in their own world.
        auto* script = world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
                             : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        // The content manager holds its own reference to the script, so ours is released here.
        webkit_user_script_unref(script);
    };
    for (auto const& source : scripts.page)
        add_script(source, nullptr);
    add_script(frame_probe_script(), std::string(frame_probe_world).c_str());
    // The handler lives in the bridge's own world: only the poster, which bounds what it posts,
    // can reach it; a page, its sub-frames and their floods cannot.
    auto const world = std::string(bridge_world);
    add_script(scripts.bridge, world.c_str());
    auto handler = std::string(bridge_handler_name);
    webkit_user_content_manager_register_script_message_handler_in_world(content, handler.c_str(), world.c_str());
    // The signal's detail is the handler name, so only messages to that handler reach
    // on_script_message.
    g_signal_connect(
        content, ("script-message-received::" + handler).c_str(), G_CALLBACK(on_script_message), m_impl.get());

    auto* view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", m_impl->context.get(), "user-content-manager", content, nullptr));
    auto* window = gtk_application_window_new(m_impl->app.get());
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(
        GTK_WINDOW(window), static_cast<int>(options.size.width), static_cast<int>(options.size.height));
    // The minimum size goes on the view, as do_set_min_size also sets it, so the window cannot
    // shrink below its page.
    if (options.min_size)
        gtk_widget_set_size_request(
            GTK_WIDGET(view), static_cast<int>(options.min_size->width), static_cast<int>(options.min_size->height));
    if (options.centered)
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    if (options.frame == WindowFrame::PageTitleArea)
        gtk_container_add(GTK_CONTAINER(window), m_impl->frame_page_title_area(GTK_WINDOW(window), GTK_WIDGET(view)));
    else
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    // The window is stored before any handler is connected, since every handler finds it by label.
    m_impl->windows[options.label] = Impl::Window { window, view, std::move(owned_content),
        GRef<GCancellable>::adopt(g_cancellable_new()), false };
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), m_impl.get());
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), m_impl.get());
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), m_impl.get());
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), m_impl.get());
    g_signal_connect(view, "create", G_CALLBACK(on_create), m_impl.get());
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), m_impl.get());
    if (options.title_from_page)
        g_signal_connect(view, "notify::title", G_CALLBACK(on_title_changed), m_impl.get());
    if (options.close_on_escape)
        g_signal_connect_after(window, "key-press-event", G_CALLBACK(on_escape_closes), nullptr);

    if (!options.closable)
        gtk_window_set_deletable(GTK_WINDOW(window), FALSE);
    // When hidden, the window's child is still shown: do_show later calls gtk_widget_show, which
    // shows the toplevel but not its children.
    if (options.visible)
        gtk_widget_show_all(window);
    else
        gtk_widget_show_all(gtk_bin_get_child(GTK_BIN(window)));
    // Loaded last, once the handlers are connected, so the first navigation passes decide-policy
    // while `committed` is still false.
    webkit_web_view_load_uri(view, options.url.c_str());
    return {};
}

bool GtkPlatform::do_is_visible(std::string const& label) const
{
    // These per-label operations look the window up with find() and act on its widget or view
    // directly.
    return gtk_widget_get_visible(m_impl->find(label)->window);
}

std::optional<std::string> GtkPlatform::do_focused_window() const
{
    // Null when no window of the application is active, or when the active one is not ours.
    auto* active = gtk_application_get_active_window(m_impl->app.get());
    return active ? m_impl->label_of_window(GTK_WIDGET(active)) : std::nullopt;
}

Result<void> GtkPlatform::do_show(std::string const& label)
{
    gtk_widget_show(m_impl->find(label)->window);
    return {};
}

Result<void> GtkPlatform::do_hide(std::string const& label)
{
    gtk_widget_hide(m_impl->find(label)->window);
    return {};
}

Result<void> GtkPlatform::do_focus(std::string const& label)
{
    gtk_window_present(GTK_WINDOW(m_impl->find(label)->window));
    return {};
}

Result<void> GtkPlatform::do_unminimize(std::string const& label)
{
    gtk_window_deiconify(GTK_WINDOW(m_impl->find(label)->window));
    return {};
}

void GtkPlatform::do_request_close(std::string const& label)
{
    // Goes through delete-event, and so through the close request handler.
    gtk_window_close(GTK_WINDOW(m_impl->find(label)->window));
}

void GtkPlatform::do_destroy(std::string const& label)
{
    gtk_widget_destroy(m_impl->find(label)->window);
}

Result<void> GtkPlatform::do_set_title(std::string const& label, std::string const& title)
{
    gtk_window_set_title(GTK_WINDOW(m_impl->find(label)->window), title.c_str());
    return {};
}

Result<void> GtkPlatform::do_set_size(std::string const& label, Size size)
{
    gtk_window_resize(
        GTK_WINDOW(m_impl->find(label)->window), static_cast<int>(size.width), static_cast<int>(size.height));
    return {};
}

Result<void> GtkPlatform::do_set_min_size(std::string const& label, Size size)
{
    gtk_widget_set_size_request(
        GTK_WIDGET(m_impl->find(label)->view), static_cast<int>(size.width), static_cast<int>(size.height));
    return {};
}

Result<void> GtkPlatform::do_center(std::string const& label)
{
    // Centres on the primary monitor's work area, else on the display's first monitor. Example:
    // work area x = 0 and width 1920, window width 800: x = 0 + (1920 - 800) / 2 = 560.
    auto* window = GTK_WINDOW(m_impl->find(label)->window);
    auto* display = gtk_widget_get_display(GTK_WIDGET(window));
    auto* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor)
        monitor = gdk_display_get_monitor(display, 0);
    if (!monitor)
        return gtk_failure(texts::window_not_found, "no monitor to centre on");
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
    return {};
}

std::string GtkPlatform::do_url(std::string const& label) const
{
    char const* uri = webkit_web_view_get_uri(m_impl->find(label)->view);
    return uri ? uri : "";
}

Result<void> GtkPlatform::do_navigate(std::string const& label, std::string const& url)
{
    webkit_web_view_load_uri(m_impl->find(label)->view, url.c_str());
    return {};
}

Result<void> GtkPlatform::do_evaluate_script(std::string const& label, std::string const& script)
{
    // Runs in the page's own world with no callback, so the script's result and any error are
    // discarded.
    webkit_web_view_evaluate_javascript(m_impl->find(label)->view, script.c_str(), static_cast<gssize>(script.size()),
        nullptr, nullptr, nullptr, nullptr, nullptr);
    return {};
}

void GtkPlatform::do_deliver_event(std::string const& label, std::string const& event, Json const& payload)
{
    (void)do_evaluate_script(label, bridge_delivery_script(event, payload));
}

void GtkPlatform::do_answer_call(std::string const& label, std::string const& call_id, std::string const& reply_text)
{
    // Evaluated in the poster's world, which hands the answer on only to the document that made
    // the call; nothing comes back.
    auto const script = bridge_answer_script(call_id, reply_text);
    auto const world = std::string(bridge_world);
    webkit_web_view_evaluate_javascript(m_impl->find(label)->view, script.c_str(), static_cast<gssize>(script.size()),
        world.c_str(), nullptr, nullptr, nullptr, nullptr);
}

void GtkPlatform::do_start_dragging(std::string const& label)
{
    // Starts a move with button 1 from the pointer's current position; without a pointer the call
    // does nothing.
    auto* window = m_impl->find(label)->window;
    auto* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
    auto* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer)
        return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window), 1, x, y, GDK_CURRENT_TIME);
}

void GtkPlatform::do_toggle_maximize(std::string const& label)
{
    auto* window = GTK_WINDOW(m_impl->find(label)->window);
    if (gtk_window_is_maximized(window))
        gtk_window_unmaximize(window);
    else
        gtk_window_maximize(window);
}

void GtkPlatform::do_show_confirm(ConfirmDialog const& dialog, std::function<void(bool)> done)
{
    // Each dialog gets its parent from dialog_parent and passes its answer back through `done`.
    show_gtk_confirm(dialog, dialog_parent(*m_impl, dialog.parent), std::move(done));
}

void GtkPlatform::do_show_message(MessageDialog const& dialog, std::function<void()> done)
{
    show_gtk_message(dialog, dialog_parent(*m_impl, dialog.parent), std::move(done));
}

void GtkPlatform::do_show_file_dialog(
    FileDialog const& dialog, std::function<void(std::optional<std::filesystem::path>)> done)
{
    show_gtk_file_dialog(dialog, dialog_parent(*m_impl, dialog.parent), std::move(done));
}

Result<void> GtkPlatform::do_open_url(std::string const& url)
{
    // An opener given in the options replaces the system launch entirely, including for
    // OpenInBrowser navigations, which arrive here through open_externally.
    if (m_impl->options.url_opener)
        return m_impl->options.url_opener(url);
    g_autoptr(GError) error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
        return gtk_failure(texts::opener_failed, error ? error->message : "launch failed");
    return {};
}

namespace {

// Carries the folder to open when ShowItems fails; freed in on_show_items.
struct RevealRequest {
    std::string parent_uri;
};

void on_show_items(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<RevealRequest> request(static_cast<RevealRequest*>(data));
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // On any D-Bus failure the parent folder opens instead, and an error from that launch is
    // ignored.
    if (!reply)
        g_app_info_launch_default_for_uri(request->parent_uri.c_str(), nullptr, nullptr);
}

}

Result<void> GtkPlatform::do_reveal_path(std::filesystem::path const& path)
{
    // g_filename_to_uri fails for a relative path, which is then refused before anything opens.
    g_autofree char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    g_autofree char* parent_uri = g_filename_to_uri(path.parent_path().c_str(), nullptr, nullptr);
    if (!uri || !parent_uri)
        return gtk_failure(texts::opener_failed, "not an absolute path: " + path.string());
    auto* bus = g_application_get_dbus_connection(G_APPLICATION(m_impl->app.get()));
    // Without a session bus connection, the parent folder opens directly.
    if (!bus) {
        g_autoptr(GError) error = nullptr;
        if (!g_app_info_launch_default_for_uri(parent_uri, nullptr, &error))
            return gtk_failure(texts::opener_failed, error ? error->message : "launch failed");
        return {};
    }
    // The file manager shows the item selected; without one, its folder opens instead.
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri);
    // ShowItems gets one URI and an empty startup id. The call is asynchronous with a 5000 ms
    // timeout, so this function returns success before the file manager answers.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_show_items, new RevealRequest { parent_uri });
    return {};
}

}
