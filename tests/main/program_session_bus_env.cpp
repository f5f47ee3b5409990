#include "platform/gtk/program_session_bus.h"

// The application's wiring reaches the session bus (the keyring for computer credentials): these
// tests use a bus of their own, so the person's keyring is never written and a run needs no
// desktop session.
auto* const session_bus = testing::AddGlobalTestEnvironment(new ProgramSessionBus);
