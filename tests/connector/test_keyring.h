#pragma once

// The Secret Service of the test's private D-Bus session (with_test_keyring.sh), reached over
// D-Bus itself, so a test can put it into the states a desktop may show: a daemon that does not
// answer, a locked login keyring, no login keyring yet, a person who dismisses a prompt. Each
// state is a guard that puts the keyring back as it found it, so that the tests of one program
// run whole in one session as they do one by one.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace test_keyring {

// One connection for the whole test program: the service ties a session (see test_password) to
// the connection that opened it.
inline GDBusConnection* session_bus()
{
    static GDBusConnection* const bus = [] {
        g_autoptr(GError) error = nullptr;
        auto* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!connection)
            ADD_FAILURE() << "no session bus: " << error->message;
        return connection;
    }();
    return bus;
}

inline GVariant* call(char const* destination, char const* path, char const* interface, char const* method,
    GVariant* arguments, GVariantType const* reply_type)
{
    auto* bus = session_bus();
    if (!bus) {
        if (arguments)
            g_variant_unref(g_variant_ref_sink(arguments));
        return nullptr;
    }
    g_autoptr(GError) error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, destination, path, interface, method, arguments, reply_type,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &error);
    if (!reply)
        ADD_FAILURE() << method << ": " << error->message;
    return reply;
}

// The process that owns the Secret Service's name.
inline std::optional<pid_t> daemon_pid()
{
    g_autoptr(GVariant) reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"));
    if (!reply)
        return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    return static_cast<pid_t>(pid);
}

// The daemon stopped with SIGSTOP while this lives: every call to it waits without an answer, as
// with a hung daemon. The bus itself goes on answering.
class StoppedDaemon {
public:
    StoppedDaemon()
        : m_pid(daemon_pid())
    {
        if (m_pid) {
            EXPECT_EQ(::kill(*m_pid, SIGSTOP), 0);
        }
    }
    ~StoppedDaemon()
    {
        if (m_pid)
            ::kill(*m_pid, SIGCONT);
    }
    StoppedDaemon(StoppedDaemon const&) = delete;
    StoppedDaemon& operator=(StoppedDaemon const&) = delete;

    bool stopped() const { return m_pid.has_value(); }

private:
    std::optional<pid_t> m_pid;
};

inline constexpr char service_name[] = "org.freedesktop.secrets";
inline constexpr char service_path[] = "/org/freedesktop/secrets";

// The daemon stopped with SIGSTOP exactly as the next item is created: when this process sends
// CreateItem over its shared session-bus connection (the one libsecret uses), a filter on that
// connection stops the daemon before the message goes out. So the request reaches the daemon,
// which does it only once it runs again, after the caller may have given up. The guard continues
// the daemon when it goes, if nobody did before.
class StopAtCreateItem {
public:
    StopAtCreateItem()
        : m_state(std::make_shared<State>())
    {
        m_state->pid = daemon_pid();
        EXPECT_TRUE(m_state->pid) << "the Secret Service runs";
        g_autoptr(GError) error = nullptr;
        m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        EXPECT_TRUE(m_bus) << (error ? error->message : "");
        if (!m_bus)
            return;
        // The filter may still run after it is removed, on the connection's own thread: it keeps
        // the state alive until the connection lets it go.
        m_filter = g_dbus_connection_add_filter(m_bus, &StopAtCreateItem::filter, new std::shared_ptr<State>(m_state),
            [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
    }
    ~StopAtCreateItem()
    {
        if (m_bus) {
            g_dbus_connection_remove_filter(m_bus, m_filter);
            g_object_unref(m_bus);
        }
        {
            std::lock_guard lock(m_state->mutex);
            m_state->armed = false;
            if (m_state->stopped && m_state->pid)
                ::kill(*m_state->pid, SIGCONT);
            m_state->stopped = false;
        }
        m_state->changed.notify_all();
        if (m_resumer.joinable())
            m_resumer.join();
    }
    StopAtCreateItem(StopAtCreateItem const&) = delete;
    StopAtCreateItem& operator=(StopAtCreateItem const&) = delete;

    // Whether the daemon was stopped at a CreateItem, continued or not.
    bool stopped_once() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->stops > 0;
    }
    // Continues the daemon if it is stopped; later CreateItems go out unhindered.
    void resume()
    {
        {
            std::lock_guard lock(m_state->mutex);
            m_state->armed = false;
            if (m_state->stopped && m_state->pid) {
                EXPECT_EQ(::kill(*m_state->pid, SIGCONT), 0);
            }
            m_state->stopped = false;
        }
        m_state->changed.notify_all();
    }
    // Continues the daemon `delay` after the CreateItem stopped it, from a thread of its own,
    // unless resume() or the guard's end does so first. Once per guard.
    void resume_after(std::chrono::milliseconds delay)
    {
        m_resumer = std::thread([state = m_state, delay] {
            std::unique_lock lock(state->mutex);
            state->changed.wait(lock, [&] { return state->stopped || !state->armed; });
            state->changed.wait_until(lock, state->stopped_at + delay, [&] { return !state->stopped; });
            if (state->stopped && state->pid) {
                EXPECT_EQ(::kill(*state->pid, SIGCONT), 0);
            }
            state->armed = false;
            state->stopped = false;
        });
    }

private:
    struct State {
        std::mutex mutex;
        std::optional<pid_t> pid;
        bool armed = true;
        bool stopped = false;
        int stops = 0;
        std::chrono::steady_clock::time_point stopped_at;
        std::condition_variable changed;
    };

    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data)
    {
        auto& state = **static_cast<std::shared_ptr<State>*>(data);
        if (incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL
            || g_strcmp0(g_dbus_message_get_member(message), "CreateItem") != 0
            || g_strcmp0(g_dbus_message_get_interface(message), "org.freedesktop.Secret.Collection") != 0)
            return message;
        {
            std::lock_guard lock(state.mutex);
            if (state.armed && !state.stopped && state.pid && ::kill(*state.pid, SIGSTOP) == 0) {
                state.stopped = true;
                state.stopped_at = std::chrono::steady_clock::now();
                ++state.stops;
            }
        }
        state.changed.notify_all();
        return message;
    }

    std::shared_ptr<State> m_state;
    GDBusConnection* m_bus = nullptr;
    guint m_filter = 0;
    std::thread m_resumer;
};

// The accounts of every item whose attribute "service" is `service` and whose account begins with
// `prefix`, locked or not, as the service lists them.
inline std::vector<std::string> item_accounts(std::string const& service, std::string const& prefix)
{
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", service.c_str());
    g_autoptr(GVariant) reply = call(service_name, service_path, "org.freedesktop.Secret.Service", "SearchItems",
        g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"));
    std::vector<std::string> accounts;
    if (!reply)
        return accounts;
    for (gsize half = 0; half < 2; ++half) {
        g_autoptr(GVariant) paths = g_variant_get_child_value(reply, half);
        for (gsize i = 0; i < g_variant_n_children(paths); ++i) {
            g_autoptr(GVariant) path = g_variant_get_child_value(paths, i);
            g_autoptr(GVariant) got
                = call(service_name, g_variant_get_string(path, nullptr), "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"), G_VARIANT_TYPE("(v)"));
            if (!got)
                continue;
            g_autoptr(GVariant) value = nullptr;
            g_variant_get(got, "(v)", &value);
            char const* account = nullptr;
            if (g_variant_lookup(value, "account", "&s", &account) && std::string_view(account).starts_with(prefix))
                accounts.emplace_back(account);
        }
    }
    std::sort(accounts.begin(), accounts.end());
    return accounts;
}

// The object path of the collection behind the alias "default", or none while there is none.
inline std::optional<std::string> default_keyring()
{
    g_autoptr(GVariant) reply = call(service_name, service_path, "org.freedesktop.Secret.Service", "ReadAlias",
        g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"));
    if (!reply)
        return std::nullopt;
    char const* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    if (std::string(path) == "/")
        return std::nullopt;
    return std::string(path);
}

inline bool is_locked(std::string const& collection)
{
    g_autoptr(GVariant) reply = call(service_name, collection.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"));
    if (!reply)
        return false;
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(reply, "(v)", &value);
    return g_variant_get_boolean(value);
}

// The login keyring's password as the service wants it: a secret of a plain session of this
// process's bus connection, the one `call` uses.
inline GVariant* test_password()
{
    char const* password = std::getenv("TEST_KEYRING_PASSWORD");
    EXPECT_TRUE(password) << "run under with_test_keyring.sh";
    g_autoptr(GVariant) reply = call(service_name, service_path, "org.freedesktop.Secret.Service", "OpenSession",
        g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"));
    char const* session = "/";
    if (reply)
        g_variant_get(reply, "(v&o)", nullptr, &session);
    std::string const bytes = password ? password : "";
    return g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1), "text/plain");
}

inline constexpr char keyring_internals[] = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";

// The login keyring locked, as after a screen lock or an automatic login; unlocked with its
// password again when the guard goes, without asking anybody.
class LockedLoginKeyring {
public:
    LockedLoginKeyring()
        : m_path(default_keyring())
    {
        EXPECT_TRUE(m_path) << "the test session starts with a login keyring";
        if (!m_path)
            return;
        g_autoptr(GVariant) reply = call(service_name, service_path, "org.freedesktop.Secret.Service", "Lock",
            g_variant_new_parsed("(@ao [%o],)", m_path->c_str()), G_VARIANT_TYPE("(aoo)"));
        EXPECT_TRUE(reply && is_locked(*m_path));
    }
    ~LockedLoginKeyring() { unlock(); }
    LockedLoginKeyring(LockedLoginKeyring const&) = delete;
    LockedLoginKeyring& operator=(LockedLoginKeyring const&) = delete;

    // As a person who unlocks it elsewhere (the login screen, another program).
    void unlock()
    {
        if (!m_path || !is_locked(*m_path))
            return;
        g_autoptr(GVariant) reply = call(service_name, service_path, keyring_internals, "UnlockWithMasterPassword",
            g_variant_new("(o@(oayays))", m_path->c_str(), test_password()), G_VARIANT_TYPE("()"));
        EXPECT_TRUE(reply && !is_locked(*m_path));
    }

private:
    std::optional<std::string> m_path;
};

inline std::optional<std::string> keyring_label(std::string const& collection)
{
    g_autoptr(GVariant) reply = call(service_name, collection.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Label"), G_VARIANT_TYPE("(v)"));
    if (!reply)
        return std::nullopt;
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(reply, "(v)", &value);
    return std::string(g_variant_get_string(value, nullptr));
}

// No login keyring, as on a desktop where none was made yet: the next item stored in the default
// collection first needs a new keyring, which the service asks the person to create. The guard
// makes the login keyring again when it goes, under the same name and with the test password.
// The same name matters: remade under the name of its label ("Login"), the keyring behaved
// unlike the session's own: now and then, once it was locked and an unlock of it declined, the
// service's search no longer found its locked items (found again once it was unlocked), so the
// tests after this one saw a delete find nothing to delete and a read find no item.
class RemovedLoginKeyring {
public:
    RemovedLoginKeyring()
        : m_path(default_keyring())
    {
        EXPECT_TRUE(m_path) << "the test session starts with a login keyring";
        if (!m_path)
            return;
        m_label = keyring_label(*m_path);
        g_autoptr(GVariant) reply = call(service_name, m_path->c_str(), "org.freedesktop.Secret.Collection", "Delete",
            nullptr, G_VARIANT_TYPE("(o)"));
        if (!reply)
            return;
        char const* prompt = nullptr;
        g_variant_get(reply, "(&o)", &prompt);
        EXPECT_EQ(std::string(prompt), "/") << "deleting asks nobody";
        EXPECT_FALSE(default_keyring());
    }
    ~RemovedLoginKeyring()
    {
        if (!m_path || default_keyring())
            return;
        // The service names a keyring it makes after the label it is given.
        std::string const name = m_path->substr(m_path->rfind('/') + 1);
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(
            &attributes, "{sv}", "org.freedesktop.Secret.Collection.Label", g_variant_new_string(name.c_str()));
        g_autoptr(GVariant) made = call(service_name, service_path, keyring_internals, "CreateWithMasterPassword",
            g_variant_new("(a{sv}@(oayays))", &attributes, test_password()), G_VARIANT_TYPE("(o)"));
        if (!made)
            return;
        char const* path = nullptr;
        g_variant_get(made, "(&o)", &path);
        EXPECT_EQ(std::string(path), *m_path) << "the login keyring is back under its own name";
        g_autoptr(GVariant) aliased = call(service_name, service_path, "org.freedesktop.Secret.Service", "SetAlias",
            g_variant_new("(so)", "default", path), G_VARIANT_TYPE("()"));
        EXPECT_TRUE(aliased);
        if (m_label && *m_label != name) {
            g_autoptr(GVariant) labelled = call(service_name, path, "org.freedesktop.DBus.Properties", "Set",
                g_variant_new(
                    "(ssv)", "org.freedesktop.Secret.Collection", "Label", g_variant_new_string(m_label->c_str())),
                G_VARIANT_TYPE("()"));
            EXPECT_TRUE(labelled);
        }
        EXPECT_EQ(default_keyring(), *m_path);
        EXPECT_EQ(keyring_label(*m_path), m_label);
    }
    RemovedLoginKeyring(RemovedLoginKeyring const&) = delete;
    RemovedLoginKeyring& operator=(RemovedLoginKeyring const&) = delete;

private:
    std::optional<std::string> m_path;
    std::optional<std::string> m_label;
};

// The prompt objects the service has made and not yet let go: a client asked it for something
// that only the person can allow. The service keeps answered ones too while the client that
// asked is connected, so a program run whole sees those of its earlier tests.
inline std::vector<std::string> prompt_objects()
{
    g_autoptr(GVariant) reply = call(service_name, "/org/freedesktop/secrets/prompt",
        "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, G_VARIANT_TYPE("(s)"));
    std::vector<std::string> names;
    if (!reply)
        return names;
    char const* xml = nullptr;
    g_variant_get(reply, "(&s)", &xml);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(xml, &error);
    for (auto** child = node ? node->nodes : nullptr; child && *child; ++child)
        names.emplace_back((*child)->path);
    return names;
}

// Stands in for the desktop's prompter on the test session's bus, where gnome-keyring shows its
// prompts to the person. It answers every prompt as a person who clicks Cancel: at once, or, when
// holding, once the test calls dismiss_held(). The guard dismisses what it still holds and gives
// the prompter's name back when it goes.
class TestPrompter {
public:
    enum class Answer { Dismiss, Hold };

    explicit TestPrompter(Answer answer)
        : m_answer(answer)
    {
        std::promise<bool> ready;
        auto owned = ready.get_future();
        m_thread = std::thread([this, ready = std::move(ready)]() mutable { serve(ready); });
        EXPECT_TRUE(owned.get()) << "the test prompter owns the prompter's name";
    }
    ~TestPrompter()
    {
        dismiss_held();
        g_main_context_invoke(
            m_context,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            m_loop);
        m_thread.join();
        g_main_context_unref(m_context);
    }
    TestPrompter(TestPrompter const&) = delete;
    TestPrompter& operator=(TestPrompter const&) = delete;

    // How many prompts the service has shown the person so far.
    int shown()
    {
        std::lock_guard lock(m_mutex);
        return m_shown;
    }
    bool wait_until_shown(int count, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_shown >= count; });
    }
    // Cancels every prompt that is held now.
    void dismiss_held()
    {
        std::promise<void> done;
        auto sent = done.get_future();
        struct Request {
            TestPrompter* self;
            std::promise<void>* done;
        } request { this, &done };
        g_main_context_invoke(
            m_context,
            [](gpointer data) {
                auto* request = static_cast<Request*>(data);
                request->self->cancel_held();
                request->done->set_value();
                return G_SOURCE_REMOVE;
            },
            &request);
        sent.wait();
    }

private:
    static constexpr char prompter_interface[] = "org.gnome.keyring.internal.Prompter";
    static constexpr char callback_interface[] = "org.gnome.keyring.internal.Prompter.Callback";

    void serve(std::promise<bool>& ready)
    {
        m_context = g_main_context_new();
        g_main_context_push_thread_default(m_context);
        m_loop = g_main_loop_new(m_context, FALSE);
        g_autofree gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        g_autoptr(GDBusConnection) bus = address
            ? g_dbus_connection_new_for_address_sync(address,
                static_cast<GDBusConnectionFlags>(
                    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr)
            : nullptr;
        m_bus = bus;
        static constexpr char xml[] = "<node><interface name='org.gnome.keyring.internal.Prompter'>"
                                      "<method name='BeginPrompting'><arg type='o' direction='in'/></method>"
                                      "<method name='PerformPrompt'><arg type='o' direction='in'/>"
                                      "<arg type='s' direction='in'/><arg type='a{sv}' direction='in'/>"
                                      "<arg type='s' direction='in'/></method>"
                                      "<method name='StopPrompting'><arg type='o' direction='in'/></method>"
                                      "</interface></node>";
        g_autoptr(GDBusNodeInfo) info = g_dbus_node_info_new_for_xml(xml, nullptr);
        static GDBusInterfaceVTable const table { &TestPrompter::on_method, nullptr, nullptr, { nullptr } };
        guint const object = bus ? g_dbus_connection_register_object(bus, "/org/gnome/keyring/Prompter",
                                 info->interfaces[0], &table, this, nullptr, nullptr)
                                 : 0;
        guint32 owned = 0;
        if (object) {
            // Not queued: the name is free in a session whose own prompter never starts.
            g_autoptr(GVariant) reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus",
                "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
            if (reply)
                g_variant_get(reply, "(u)", &owned);
        }
        ready.set_value(owned == 1); // the primary owner
        g_main_loop_run(m_loop);
        if (object)
            g_dbus_connection_unregister_object(bus, object);
        if (bus) {
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
        }
        while (g_main_context_iteration(m_context, FALSE)) { }
        g_main_loop_unref(m_loop);
        g_main_context_pop_thread_default(m_context);
        m_bus = nullptr;
    }

    // As gcr's prompter: ready for the prompt's properties, then, for the prompt itself, an answer
    // through the callback object of the service.
    void answer(std::string const& service, std::string const& callback, char const* reply)
    {
        g_dbus_connection_call(m_bus, service.c_str(), callback.c_str(), callback_interface, "PromptReady",
            g_variant_new("(sa{sv}s)", reply, nullptr, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
            nullptr);
    }

    void cancel_held()
    {
        for (auto const& [service, callback] : std::exchange(m_held, {}))
            answer(service, callback, "no");
    }

    static void on_method(GDBusConnection*, gchar const* sender, gchar const*, gchar const*, gchar const* method,
        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* self = static_cast<TestPrompter*>(data);
        char const* callback = "/";
        g_variant_get_child(parameters, 0, "&o", &callback);
        std::string const target = callback;
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (std::string_view(method) == "BeginPrompting") {
            self->answer(sender, target, "");
        } else if (std::string_view(method) == "PerformPrompt") {
            {
                std::lock_guard lock(self->m_mutex);
                ++self->m_shown;
            }
            self->m_changed.notify_all();
            if (self->m_answer == Answer::Dismiss)
                self->answer(sender, target, "no");
            else
                self->m_held.emplace_back(sender, target);
        }
    }

    Answer const m_answer;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    GDBusConnection* m_bus = nullptr; // the serving thread's
    std::vector<std::pair<std::string, std::string>> m_held; // the serving thread's
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_shown = 0;
    std::thread m_thread;
};

}
