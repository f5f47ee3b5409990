#pragma once

#include "main/app_handle.h"
#include "platform/types.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The consent window ("consent") and the poller that opens it: while the live window shows the
// application's own local home, its pending authorisation requests are fetched every poll
// interval and each new one is shown once in the consent window.
namespace app {

inline constexpr std::string_view consent_label = "consent";

// Starts a poller for the home on `port` on a main-loop timer, whose passes ask the home on the
// blocking pool, one question at a time; it ends once the live window shows another address or
// port, or a newer poller has started. Each pass asks the home only while this application's own
// home runs on that port. Any thread.
void start_consent_poller(AppHandle const&, std::string owner_key, std::uint16_t port);

// Shows the authorisation page of `request_id` in the consent window. Any thread: the window
// work is handed to the main thread.
void open_consent_for_request(AppHandle const&, std::uint16_t port, std::string const& request_id);

// The consent window's navigation decision: pages of the home on `port` stay inside; http,
// https and cursor links of the main frame go to the system and close the window; anything
// else is cancelled. Main thread.
platform::NavigationVerdict handle_consent_navigation(
    AppHandle const&, std::uint16_t port, platform::NavigationRequest const&);

}
