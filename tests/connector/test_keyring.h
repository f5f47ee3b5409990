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

}
