// The quit test's own build of the program: the same run as the application's, with a thread that
// plays the person on the welcome page. As soon as the page can, it asks for the local home's
// installation, as the page's button does; it then quits through the page (quit_app) when the
// test writes a line to standard input, or when standard input ends.
#include "main/run_desktop.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

WebKitWebView* find_view(GtkWidget* widget)
{
    if (WEBKIT_IS_WEB_VIEW(widget))
        return WEBKIT_WEB_VIEW(widget);
    if (!GTK_IS_CONTAINER(widget))
        return nullptr;
    WebKitWebView* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* item = children; item && !found; item = item->next)
        found = find_view(GTK_WIDGET(item->data));
    g_list_free(children);
    return found;
}

// The view that shows the desktop client: on a fresh profile only the welcome window does.
WebKitWebView* shell_view()
{
    WebKitWebView* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item && !found; item = item->next) {
        auto* view = find_view(GTK_WIDGET(item->data));
        char const* uri = view ? webkit_web_view_get_uri(view) : nullptr;
        if (uri && std::string(uri).find("/shell/index.html") != std::string::npos)
            found = view;
    }
    g_list_free(windows);
    return found;
}

struct Evaluation {
    std::string script;
    std::shared_ptr<std::atomic<bool>> answered_true;
};

void evaluated(GObject* view, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
    g_autoptr(GError) error = nullptr;
    g_autoptr(JSCValue) value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value))
        evaluation->answered_true->store(true);
}

gboolean evaluate_on_main(gpointer data)
{
    std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
    if (auto* view = shell_view()) {
        auto const& script = evaluation->script;
        webkit_web_view_evaluate_javascript(
            view, script.c_str(), -1, nullptr, nullptr, nullptr, evaluated, evaluation.get());
        (void)evaluation.release(); // the callback owns it now
    }
    return G_SOURCE_REMOVE;
}

// Evaluates `script` in the shell page on the main loop; true once it answered true.
std::shared_ptr<std::atomic<bool>> evaluate(std::string script)
{
    auto answered = std::make_shared<std::atomic<bool>>(false);
    g_idle_add(evaluate_on_main, new Evaluation { std::move(script), answered });
    return answered;
}

// Evaluates `script` until it answers true, a few times a second, for at most a minute.
bool evaluate_until_true(std::string const& script)
{
    auto const deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto answered = evaluate(script);
        std::this_thread::sleep_for(200ms); // polling interval, not a wait for an event
        if (answered->load())
            return true;
    }
    return false;
}

void play_the_person()
{
    // The page's own call, once its bridge is there; the call answers long after.
    if (!evaluate_until_true("document.readyState === 'complete' && !!window.__parvelBridge")) {
        std::fputs("quit test: the welcome page never came\n", stderr);
        return;
    }
    evaluate("window.__parvelBridge.invoke('local_server_install',"
             " { choice: { reach: false, name: null, email: null } }).catch(() => {}); true");
    std::string line;
    std::getline(std::cin, line);
    evaluate("window.__parvelBridge.invoke('quit_app').catch(() => {}); true");
}

}

int main(int argc, char** argv)
{
    // The process lingers in its exit, as on a slow, busy machine: whatever still runs once the
    // program's statics are being destroyed meets them there.
    std::atexit([] { std::this_thread::sleep_for(500ms); });
    std::thread(play_the_person).detach();
    return app::run_desktop(argc, argv);
}
