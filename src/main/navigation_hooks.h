#pragma once

#include "main/app_handle.h"
#include "platform/types.h"

#include <optional>
#include <string>
#include <string_view>

// The live window's navigation handler and the native actions its pages ask for by navigating
// to reserved paths on their own origin.
namespace app {

enum class LiveHook {
    OpenCode, // "/settings/native-open-opencode(-desktop)/..."
    Codex, // "/settings/native-open-codex/..."
    CheckUpdate, // "/settings/native-check-update"
    ModelSettings, // "/onboarding/native-model-settings"
};

// What the handler decides for one navigation: the verdict and the hook to run, if any.
struct LiveNavigationDecision {
    platform::NavigationVerdict verdict = platform::NavigationVerdict::Cancel;
    std::optional<LiveHook> hook;
    bool operator==(LiveNavigationDecision const&) const = default;
};

// How a navigation of the live window came about, as far as the decision needs it.
struct LiveNavigationContext {
    bool matches_live = false; // the URL belongs to the live address
    // The application itself loads the starting page in the window (LiveAddress).
    bool loading_starting_page = false;
};

// Reserved paths are cancelled (and run their hook when the main frame asks from the live
// address); other pages of the live address are allowed; the starting page only when the
// application itself loads it; other http(s) pages of the main frame go to the system browser;
// everything else is cancelled. Sub-frames never start a hook and never open the browser.
LiveNavigationDecision decide_live_navigation(platform::NavigationRequest const&, LiveNavigationContext);

// The live window's navigation filter: decides, and starts the hook on the blocking pool.
// Main thread; never blocks.
platform::NavigationVerdict handle_live_navigation(AppHandle const&, platform::NavigationRequest const&);

// The hooks; each checks again that the request comes from a page of the application's own
// running local home and does nothing otherwise. Blocking pool.
void handle_native_check_update(AppHandle const&, std::string const& request);
void handle_native_open_model_settings(AppHandle const&, std::string const& request);
void handle_native_open_codex(AppHandle const&, std::string const& request);
void handle_native_open_opencode(AppHandle const&, std::string const& request);

// The Codex thread a request asks for, when page and request pass the path rules (without the
// look-up at the home): organisation, agent, optional session and thread.
struct CodexRequest {
    std::string organisation;
    std::string agent;
    std::optional<std::string> session;
    std::string thread;
    bool operator==(CodexRequest const&) const = default;
};
std::optional<CodexRequest> match_codex_request(std::string_view page_url, std::string_view request_url);

}
