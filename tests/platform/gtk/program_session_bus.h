#pragma once

#include <gtest/gtest.h>

#include <string>

// A D-Bus session bus of the test program's own: a dbus-daemon started before the program's
// first test and made the process's session bus, for programs whose applications register on
// the bus. GLib keeps the first session bus a process connects to for the rest of the process's
// life, so a bus started by one test would never be the one a later test's application is on,
// and a bus that ends under a test (one that went with a screen of the test's own) ends the
// process. With one bus for the whole program, every test meets the same bus whether the program
// runs whole or one test per process. The bus starts no services of the desktop (portals, the
// keyring, the accessibility bus): nothing of the person's own session is reached, and no test
// meets what an earlier one started there. The daemon is left to die with the process: ended while
// GLib still holds its connection, it would take the process along. Register it once, at
// namespace scope of one test file:
//   auto* const session_bus = testing::AddGlobalTestEnvironment(new ProgramSessionBus);
class ProgramSessionBus : public testing::Environment {
public:
    // Fails the program when no daemon starts.
    void SetUp() override;

    // The bus's address (also in DBUS_SESSION_BUS_ADDRESS); empty before SetUp.
    static std::string const& address();
};
