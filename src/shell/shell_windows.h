#pragma once

#include "local_home/services.h"
#include "platform/capabilities.h"
#include "shell/host_state.h"
#include "support/result.h"

#include <string_view>

namespace shell {

// The run-time permission that lets the starting page follow the local home's status: the
// application's own pages in `main` and `live` may listen to events, nothing more
// ("dev-starting-page"). Setup adds it once.
platform::Capability starting_page_capability();

// Leaves "add" as the welcome mode and brings the welcome window forward. Main thread.
Result<void> welcome_add(local_home::Services&, HostState&);

// Leaves "owner" as the welcome mode, for the welcome window an erase of the local home brings
// forward next (the local home's hook leave_owner_welcome). Any thread.
void leave_owner_welcome(HostState&);

// A link the system opened with the application: a pairing link is kept for the computers
// page and opens it; a connect link is kept for the welcome page, which is shown and told by
// `link://pending`; anything else is ignored. Main thread.
void handle_opened_link(local_home::Services&, HostState&, std::string_view text);

}
