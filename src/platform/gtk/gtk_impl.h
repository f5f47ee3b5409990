#pragma once

#include "platform/gtk/gobject_ref.h"
#include "platform/gtk/gtk_platform.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace platform {

// Runs posted work from the GLib default main context; always queued, never inline. Closing
// it drops what waits, so nothing of a platform that has gone runs in a later loop of the
// process.
class GtkMainQueue final : public MainQueue {
public:
    ~GtkMainQueue() override;
    void post(std::function<void()> task) override;
    void close();
    // From the queue's source on the main thread: runs what waited when it was called; true
    // when more has been posted since.
    bool run_waiting();

private:
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_tasks;
    guint m_source = 0; // the idle source that runs them, while any wait
    bool m_closed = false;
};

struct GtkPlatform::Impl {
    struct Window {
        // GTK owns a toplevel until it is destroyed, and the window its view: both are borrowed.
        GtkWidget* window = nullptr;
        WebKitWebView* view = nullptr;
        GRef<WebKitUserContentManager> content;
        // Cancelled with the window: a navigation still waiting for the frame probe is then
        // refused without reaching anything that is gone.
        GRef<GCancellable> probes;
        // Until the first page commits there is no document to ask, nor any sub-frame.
        bool committed = false;
    };

    Impl(GtkPlatform& self_, GtkPlatformOptions options_, std::shared_ptr<GtkMainQueue> queue_)
        : self(self_)
        , options(std::move(options_))
        , queue(std::move(queue_))
    {
    }

    GtkPlatform& self;
    GtkPlatformOptions options;
    std::shared_ptr<GtkMainQueue> queue;
    GRef<GtkApplication> app;
    GRef<WebKitWebContext> context;
    std::optional<Submenu> menu;
    bool activated = false;
    int exit_code = 0;
    std::map<std::string, Window> windows;
    // The windows' icon at each size the options give.
    std::vector<GRef<GdkPixbuf>> icons;
    // The sources of the timers still running, removed with the platform.
    std::set<guint> timers;

    Window* find(std::string const& label);
    Window const* find(std::string const& label) const;
    std::optional<std::string> label_of_window(GtkWidget*) const;
    std::optional<std::string> label_of_view(WebKitWebView*) const;
    std::optional<std::string> label_of_content(WebKitUserContentManager*) const;

    void ensure_context();
    void activate();
    void open_urls(std::vector<std::string>);
    void menu_chosen(std::string const& id);
    void quit(int code);
    CloseVerdict close_requested(std::string const& label);
    // The window's widget is being destroyed (closed by the user or destroyed by the application).
    void destroyed(std::string const& label);
    // Every window ends here, from destroyed() or when the platform goes: nothing of ours hears
    // from its widgets again, a navigation still waiting for the frame probe is refused, and the
    // references it held are released. The widget itself is the caller's to destroy.
    void forget_window(std::map<std::string, Window>::iterator);
    NavigationVerdict navigation(std::string const& label, NavigationRequest const&);
    // Settles a navigation once its frame is known; nothing has been requested before.
    void decide_navigation(std::string const& label, WebKitPolicyDecision*, std::string const& url, FrameKind);
    void page_load(std::string const& label, PageLoad const&);
    void web_process_ended(std::string const& label);
    void bridge_message(std::string const& label, MessageText text);
    std::optional<std::filesystem::path> decide_download(
        std::string const& label, std::string const& url, std::string const& suggested);
    Result<void> open_externally(std::string const& url);
    // The menu bar: the menus every window carries (file, window, help), then the application's
    // submenu once it is set. The window with its own title area opens it with F10.
    void install_menu();
    void popup_menu(GtkWindow*, GdkEvent*);
    // The page and, above it, the window buttons and the edges that resize the undecorated window.
    GtkWidget* frame_page_title_area(GtkWindow*, GtkWidget* view);
    void serve_app_page(WebKitURISchemeRequest*);
};

// The window a dialog belongs to: the one named `label` when it is shown, else the window the
// person is using when it is shown, else none. A hidden parent would hide its dialog with it.
GtkWindow* dialog_parent(GtkPlatform::Impl&, std::string const& label);

// Dialogs modal to their parent window and kept above it alone, or free without one; each answers
// its callback once, on the main thread.
void show_gtk_confirm(ConfirmDialog const&, GtkWindow* parent, std::function<void(bool)>);
void show_gtk_message(MessageDialog const&, GtkWindow* parent, std::function<void()>);
void show_gtk_file_dialog(
    FileDialog const&, GtkWindow* parent, std::function<void(std::optional<std::filesystem::path>)>);

}
