#include "connector/secret_service_prompt.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace connector {

namespace {

constexpr char prompt_interface[] = "org.freedesktop.Secret.Prompt";

// The turn to ask the person, one call at a time in the process.
struct PromptGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool taken = false;
};

PromptGate& prompt_gate()
{
    static PromptGate gate;
    return gate;
}

void wake_prompt_waiters(GCancellable*, gpointer)
{
    auto& gate = prompt_gate();
    {
        std::lock_guard lock(gate.mutex); // so that a waiter cannot miss the wake-up
    }
    gate.changed.notify_all();
}

// What happened to one prompt, filled in by callbacks on the waiting thread's own context. Shared
// with each callback, as GDBus may still hold one when the wait is over.
struct PromptWait {
    bool replied = false;
    std::string call_error;
    bool completed = false;
    bool dismissed = true;
    bool service_left = false;
};
using SharedWait = std::shared_ptr<PromptWait>;

gpointer share(SharedWait const& wait)
{
    return new SharedWait(wait);
}

void unshare(gpointer data)
{
    delete static_cast<SharedWait*>(data);
}

PromptWait& wait_of(gpointer data)
{
    return **static_cast<SharedWait*>(data);
}

void on_completed(
    GDBusConnection*, gchar const*, gchar const*, gchar const*, gchar const*, GVariant* parameters, gpointer data)
{
    auto& wait = wait_of(data);
    wait.completed = true;
    gboolean dismissed = TRUE;
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)")))
        g_variant_get(parameters, "(bv)", &dismissed, nullptr);
    wait.dismissed = dismissed;
}

void on_owner_changed(
    GDBusConnection*, gchar const*, gchar const*, gchar const*, gchar const*, GVariant* parameters, gpointer data)
{
    char const* new_owner = "";
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)")))
        g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
    if (*new_owner == '\0')
        wait_of(data).service_left = true;
}

void on_prompt_called(GObject* source, GAsyncResult* result, gpointer data)
{
    auto& wait = wait_of(data);
    wait.replied = true;
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply)
        wait.call_error = error && error->message ? error->message : "failed";
    unshare(data);
}

// Only wakes the wait, which looks at the cancellable itself. Not a GCancellableSource: with the
// GLib we build on, one cancelled from another thread (the call's timer) while the wait ends is
// now and then never freed.
void wake_context(GCancellable*, gpointer context)
{
    g_main_context_wakeup(static_cast<GMainContext*>(context));
}

// Shows the prompt and waits, on a main context of this thread's own, for its answer, for the
// service to leave the bus or for the call to be cancelled. It never dismisses the prompt:
// gnome-keyring aborts when an unlock prompt is dismissed while it is shown, so a call that gives
// up leaves the prompt to the person, who may still answer it.
Result<void> run_prompt(PromptCall const& call, std::string const& prompt_path)
{
    GDBusConnection* bus = g_dbus_proxy_get_connection(call.service);
    g_autofree gchar* owner = g_dbus_proxy_get_name_owner(call.service);
    if (!owner)
        return service_failure("the Secret Service has left the bus");
    auto wait = std::make_shared<PromptWait>();

    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    guint const completed = g_dbus_connection_signal_subscribe(bus, owner, prompt_interface, "Completed",
        prompt_path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_completed, share(wait), unshare);
    guint const left
        = g_dbus_connection_signal_subscribe(bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
            "/org/freedesktop/DBus", owner, G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, share(wait), unshare);
    // Called at once when the call is cancelled already; a wake-up before the wait blocks is kept.
    gulong const cancelled = g_cancellable_connect(call.cancellable, G_CALLBACK(wake_context), context, nullptr);
    // No parent window: the prompt is the desktop's own.
    g_dbus_connection_call(bus, owner, prompt_path.c_str(), prompt_interface, "Prompt", g_variant_new("(s)", ""),
        nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, call.cancellable, on_prompt_called, share(wait));

    auto const over = [&] {
        return !wait->call_error.empty() || wait->completed || wait->service_left
            || g_cancellable_is_cancelled(call.cancellable);
    };
    // The call's own reply comes back in any case (the cancellable ends it too), and first.
    while (!wait->replied || !over())
        g_main_context_iteration(context, TRUE);

    g_dbus_connection_signal_unsubscribe(bus, completed);
    g_dbus_connection_signal_unsubscribe(bus, left);
    // Waits for a handler running on another thread, which needs nothing of this one.
    g_cancellable_disconnect(call.cancellable, cancelled);
    while (g_main_context_iteration(context, FALSE)) { }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);

    if (!wait->call_error.empty())
        return service_failure("Prompt: " + wait->call_error);
    if (wait->completed)
        return wait->dismissed ? service_failure("the person dismissed the keyring's prompt") : Result<void> {};
    if (wait->service_left)
        return service_failure("the Secret Service left the bus while the person was asked");
    return service_failure("the person did not answer the keyring's prompt");
}

// A method of the service that answers with a prompt path last.
Result<void> call_and_prompt(PromptCall const& call, char const* method, GVariant* arguments, char const* reply_type)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_proxy_call_sync(
        call.service, method, arguments, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, call.cancellable, &error);
    if (!reply)
        return service_failure(method, error);
    if (!g_variant_is_of_type(reply, G_VARIANT_TYPE(reply_type)))
        return service_failure(std::string(method) + ": unexpected reply");
    g_autoptr(GVariant) prompt = g_variant_get_child_value(reply, 1);
    std::string const path = g_variant_get_string(prompt, nullptr);
    if (path == "/")
        return {};
    return run_prompt(call, path);
}

}

Error service_failure(std::string detail)
{
    return Error::make(ErrorCode::Failed, {}, std::move(detail));
}

Error service_failure(char const* call, GError* error)
{
    return service_failure(std::string(call) + ": " + (error && error->message ? error->message : "failed"));
}

Result<void> in_prompt_turn(PromptCall const& call, std::function<Result<void>()> const& ask)
{
    auto& gate = prompt_gate();
    call.clock.prompt_began();
    // Called at once when the call is cancelled already.
    gulong const handler = g_cancellable_connect(call.cancellable, G_CALLBACK(wake_prompt_waiters), nullptr, nullptr);
    bool got_turn = false;
    {
        std::unique_lock lock(gate.mutex);
        gate.changed.wait(lock, [&] { return !gate.taken || g_cancellable_is_cancelled(call.cancellable); });
        if (!gate.taken) {
            gate.taken = true;
            got_turn = true;
        }
    }
    // Not under the gate's lock: a cancellation under way waits for its handler, which takes it.
    g_cancellable_disconnect(call.cancellable, handler);
    auto outcome = got_turn ? ask() : Result<void>(service_failure("another prompt was still waiting for the person"));
    if (got_turn) {
        {
            std::lock_guard lock(gate.mutex);
            gate.taken = false;
        }
        gate.changed.notify_all();
    }
    call.clock.prompt_ended();
    return outcome;
}

Result<void> request_unlock(PromptCall const& call, std::vector<std::string> const& paths)
{
    std::vector<char const*> names;
    for (auto const& path : paths)
        names.push_back(path.c_str());
    names.push_back(nullptr);
    return call_and_prompt(call, "Unlock", g_variant_new("(^ao)", names.data()), "(aoo)");
}

Result<void> request_default_keyring(PromptCall const& call)
{
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(
        &properties, "{sv}", "org.freedesktop.Secret.Collection.Label", g_variant_new_string("Default keyring"));
    return call_and_prompt(call, "CreateCollection", g_variant_new("(a{sv}s)", &properties, "default"), "(oo)");
}

}
