#pragma once

// The Secret Service of the test's private D-Bus session (with_test_keyring.sh), reached over
// D-Bus itself, so a test can put it into the states a desktop may show: a daemon that does not
// answer, or no login keyring yet.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <sys/types.h>

namespace test_keyring {

inline GVariant* call(char const* destination, char const* path, char const* interface, char const* method,
    GVariant* arguments, GVariantType const* reply_type)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        ADD_FAILURE() << "no session bus: " << error->message;
        return nullptr;
    }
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

// The object path of the collection behind the alias "default", or none while there is none.
inline std::optional<std::string> default_keyring()
{
    g_autoptr(GVariant) reply = call("org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"));
    if (!reply)
        return std::nullopt;
    char const* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    if (std::string(path) == "/")
        return std::nullopt;
    return std::string(path);
}

// Deletes the login keyring, as on a desktop where none was made yet: the next item stored in the
// default collection first needs a new keyring, which the service asks the person to create.
// Tests use WithoutDefaultKeyring, which makes one again afterwards.
inline void remove_default_keyring()
{
    auto path = default_keyring();
    ASSERT_TRUE(path) << "the test session starts with a login keyring";
    g_autoptr(GVariant) reply = call("org.freedesktop.secrets", path->c_str(), "org.freedesktop.Secret.Collection",
        "Delete", nullptr, G_VARIANT_TYPE("(o)"));
    ASSERT_TRUE(reply);
    char const* prompt = nullptr;
    g_variant_get(reply, "(&o)", &prompt);
    ASSERT_EQ(std::string(prompt), "/") << "deleting asks nobody";
    ASSERT_FALSE(default_keyring());
}

// Makes a new unlocked keyring the default, as the session began with one, without asking
// anybody: through the daemon's own interface for a keyring with a given password.
inline void restore_default_keyring()
{
    if (default_keyring())
        return;
    // A session lives as long as the connection that opened it: this one holds it for the calls.
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(bus);
    g_autoptr(GVariant) opened
        = call("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
            g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"));
    ASSERT_TRUE(opened);
    g_autoptr(GVariant) output = nullptr;
    char const* session = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);

    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(
        &properties, "{sv}", "org.freedesktop.Secret.Collection.Label", g_variant_new_string("login"));
    std::string const password = "parvel-test-keyring";
    GVariant* master
        = g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
    g_autoptr(GVariant) created = call("org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "CreateWithMasterPassword",
        g_variant_new("(@a{sv}@(oayays))", g_variant_builder_end(&properties), master), G_VARIANT_TYPE("(o)"));
    ASSERT_TRUE(created);
    char const* collection = nullptr;
    g_variant_get(created, "(&o)", &collection);
    g_autoptr(GVariant) aliased = call("org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "SetAlias", g_variant_new("(so)", "default", collection), nullptr);
    ASSERT_TRUE(aliased);
    if (GVariant* closed
        = call("org.freedesktop.secrets", session, "org.freedesktop.Secret.Session", "Close", nullptr, nullptr))
        g_variant_unref(closed);
    ASSERT_TRUE(default_keyring());
}

// No login keyring while this lives; a new one afterwards, so that the tests after this one in
// the same session (a test program run whole) find the keyring the session began with.
class WithoutDefaultKeyring {
public:
    WithoutDefaultKeyring() { remove_default_keyring(); }
    ~WithoutDefaultKeyring() { restore_default_keyring(); }
    WithoutDefaultKeyring(WithoutDefaultKeyring const&) = delete;
    WithoutDefaultKeyring& operator=(WithoutDefaultKeyring const&) = delete;
};

}
