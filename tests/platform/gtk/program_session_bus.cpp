/*
 * Starts a dbus-daemon with the test tree's config file, reads the bus address it prints as its
 * first line, stores it and exports it as DBUS_SESSION_BUS_ADDRESS. address() returns the stored
 * string, which stays empty until SetUp has run.
 */
#include "platform/gtk/program_session_bus.h"

#include "support/process.h"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// This function-local static exists from its first use, whatever order the other statics are built
// in.
std::string& bus_address()
{
    static std::string address;
    return address;
}

}

void ProgramSessionBus::SetUp()
{
    auto spawned = support::Child::spawn({
        .argv = { "dbus-daemon", "--config-file=" PARVEL_SOURCE_DIR "/tests/platform/gtk/program_session_bus.conf",
            "--nofork", "--print-address=1" },
        .stdin_spec = support::StdioMode::Null,
        .stdout_spec = support::StdioMode::Pipe,
        .stderr_spec = support::StdioMode::Inherit,
    });
    ASSERT_FALSE(spawned.is_error()) << "no dbus-daemon: " << spawned.error().detail;
    auto daemon = spawned.release_value();
    auto out = daemon.take_stdout();
    std::string address;
    char byte = 0;
    // The line is read one byte at a time, so nothing past the newline is consumed. Each byte
    // waits at most 30 seconds, and 4096 bytes caps a line that never ends.
    while (address.size() < 4096) {
        pollfd ready { out.get(), POLLIN, 0 };
        if (::poll(&ready, 1, 30'000) != 1 || ::read(out.get(), &byte, 1) != 1 || byte == '\n')
            break;
        address.push_back(byte);
    }
    // It dies with the process: it is tied to the application, which the test program is.
    (void)daemon.release();
    // Only a non-empty line ended by a newline counts; a timeout, end of file or the 4096-byte cap
    // all fail here.
    ASSERT_TRUE(byte == '\n' && !address.empty()) << "dbus-daemon named no address";
    bus_address() = address;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

std::string const& ProgramSessionBus::address()
{
    return bus_address();
}
