/*
 * Filters the live window's navigations and runs the native actions that pages ask for by
 * navigating to reserved paths. handle_live_navigation takes the starting-page flag from
 * LiveAddress and lets decide_live_navigation choose a verdict. It then hands any hook, with the
 * request URL, to the blocking pool. Each hook builds its own view of the running home: port,
 * origin, the live window's current URL read on the main thread, and the live address. It checks
 * page and request again against that view. Any failed check ends the hook without a word.
 */
#include "main/navigation_hooks.h"

#include "backend/api_requests.h"
#include "backend/backend_state.h"
#include "main/live_address.h"
#include "main/live_settings.h"
#include "main/live_texts.h"
#include "main/live_window.h"
#include "main/model_settings_window.h"
#include "main/update_wiring.h"
#include "opencode_handoff/session_handoff.h"
#include "opencode_handoff/session_rules.h"
#include "places/home_place.h"
#include "support/home_origin.h"
#include "support/log.h"
#include "support/url_parts.h"

namespace app {

namespace {

using opencode_handoff::is_uuid;
using platform::NavigationVerdict;

// The three prefixes match any tail, and the two exact paths below are compared whole. Both of the
// first two prefixes lead to LiveHook::OpenCode.
constexpr std::string_view opencode_desktop_prefix = "/settings/native-open-opencode-desktop/";
constexpr std::string_view opencode_cli_prefix = "/settings/native-open-opencode/";
constexpr std::string_view codex_prefix = "/settings/native-open-codex/";
constexpr std::string_view check_update_path = "/settings/native-check-update";
constexpr std::string_view model_settings_path = "/onboarding/native-model-settings";

// What every hook starts from: the running home's origin, the live window's page, the live address.
struct Preamble {
    // Zero only before filling: preamble returns a Preamble only when the backend reports a
    // running port.
    std::uint16_t port = 0;
    std::string origin;
    std::string page;
    std::string live_address;
};

// Blocks the calling thread until the main thread has read the live window's URL. None when the
// window gives no URL or the post itself fails.
std::optional<std::string> live_page_url(AppHandle const& app)
{
    auto& platform = app.platform();
    auto url = platform.post_to_main_and_wait([&platform]() -> std::optional<std::string> {
        auto current = platform.window_url(std::string(live_label));
        if (current.is_error())
            return std::nullopt;
        return current.release_value();
    });
    if (url.is_error())
        return std::nullopt;
    return url.release_value();
}

// None when no home runs or the live page cannot be read. The live address is taken as LiveAddress
// holds it.
std::optional<Preamble> preamble(AppHandle const& app)
{
    auto port = app.state<backend::Backend>().running_home_port();
    if (!port)
        return std::nullopt;
    auto page = live_page_url(app);
    if (!page)
        return std::nullopt;
    return Preamble { *port, "http://127.0.0.1:" + std::to_string(*port), std::move(*page),
        app.state<LiveAddress>().get_live_address() };
}

// "/org/<one segment>/<tail>": the segment and the tail, or none.
std::optional<std::pair<std::string, std::string>> org_path(std::string_view path)
{
    // Example: "/org/abc/settings/about" gives ("abc", "settings/about"). "/org/abc/" gives
    // ("abc", ""). "/org/abc" (no second slash) and "/org//x" (empty segment) give none.
    if (!path.starts_with("/org/"))
        return std::nullopt;
    // 5 is the length of "/org/".
    auto rest = path.substr(5);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0)
        return std::nullopt;
    return std::make_pair(std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1)));
}

// True only when the request parses and its path is exactly the given one, with neither query nor
// fragment; "?x=1" or "#top" fails it.
bool is_exact_request(std::string_view request_url, std::string_view path)
{
    auto request = support::parse_url(request_url);
    return request && request->path == path && !request->query && !request->fragment;
}

// A URL whose origin does not normalize never matches.
bool same_origin(std::string_view url, std::string_view origin)
{
    auto normalized = support::normalize_origin(url);
    return normalized && *normalized == origin;
}

// The URL is moved into the task because the request it came from does not outlive the navigation
// callback. The handle is captured by value for the same reason.
void run_hook(AppHandle const& app, LiveHook hook, std::string url)
{
    app.platform().blocking_pool().run(std::function<void()>([app, hook, url = std::move(url)] {
        switch (hook) {
        case LiveHook::OpenCode:
            handle_native_open_opencode(app, url);
            break;
        case LiveHook::Codex:
            handle_native_open_codex(app, url);
            break;
        case LiveHook::CheckUpdate:
            handle_native_check_update(app, url);
            break;
        case LiveHook::ModelSettings:
            handle_native_open_model_settings(app, url);
            break;
        }
    }));
}

}

// Reads only the request and the context and touches no state. Reserved paths are tested first, so
// they are cancelled even on the live address.
LiveNavigationDecision decide_live_navigation(platform::NavigationRequest const& request, LiveNavigationContext context)
{
    auto const matches_live = context.matches_live;
    auto const main_frame = request.frame == platform::FrameKind::Main;
    auto url = support::parse_url(request.url);
    std::string const path = url ? url->path : std::string {};
    // A reserved path is always cancelled. The hook is set only for a main-frame request on the
    // live address, so a sub-frame or another origin can block such a path but never trigger it.
    auto reserved = [&](LiveHook hook) {
        LiveNavigationDecision decision { NavigationVerdict::Cancel, std::nullopt };
        if (matches_live && main_frame)
            decision.hook = hook;
        return decision;
    };
    if (url) {
        if (path.starts_with(opencode_desktop_prefix) || path.starts_with(opencode_cli_prefix))
            return reserved(LiveHook::OpenCode);
        if (path.starts_with(codex_prefix))
            return reserved(LiveHook::Codex);
        if (path == check_update_path)
            return reserved(LiveHook::CheckUpdate);
        // Reserved only on the live address. Elsewhere this path falls through to the rules below,
        // so a main-frame http(s) request for it goes to the browser.
        if (path == model_settings_path && matches_live)
            return reserved(LiveHook::ModelSettings);
    }
    if (matches_live)
        return { NavigationVerdict::Allow, std::nullopt };
    // The application's own starting page stands in while the local home does not run; a page
    // that sends itself there would only find its load refused and leave the window blank.
    if (main_frame && request.url == starting_page_url() && context.loading_starting_page)
        return { NavigationVerdict::Allow, std::nullopt };
    // Example: a main-frame link to an https page off the live address opens in the system
    // browser, while the same link in a sub-frame, or any non-http scheme, is cancelled.
    if (main_frame && url && (url->scheme == "http" || url->scheme == "https"))
        return { NavigationVerdict::OpenInBrowser, std::nullopt };
    return { NavigationVerdict::Cancel, std::nullopt };
}

// Thanks to the short-circuit, take_starting_page is called only for a main-frame request to the
// starting page, so no unrelated navigation touches that flag.
platform::NavigationVerdict handle_live_navigation(AppHandle const& app, platform::NavigationRequest const& request)
{
    auto& live = app.state<LiveAddress>();
    bool const starting_page
        = request.frame == platform::FrameKind::Main && request.url == starting_page_url() && live.take_starting_page();
    auto decision = decide_live_navigation(
        request, { .matches_live = live.matches_live_address(request.url), .loading_starting_page = starting_page });
    // The hook is queued, not awaited: the verdict returns at once and the main thread never waits
    // on it.
    if (decision.hook)
        run_hook(app, *decision.hook, request.url);
    return decision.verdict;
}

// Production builds only. The live page must be an org's "settings/about" page, and the request
// the exact update path on the home's origin. spawn_update_check is then called with true.
void handle_native_check_update(AppHandle const& app, std::string const& request)
{
    if (!app.context().is_production())
        return;
    auto start = preamble(app);
    if (!start)
        return;
    auto page = support::parse_url(start->page);
    if (!page)
        return;
    auto org = org_path(page->path);
    if (!org || org->second != "settings/about")
        return;
    if (!is_exact_request(request, check_update_path))
        return;
    // is_local_home_url judges the page against the live address and origin; the request itself
    // must share the home's origin.
    if (!is_local_home_url(start->page, start->live_address, start->origin) || !same_origin(request, start->origin))
        return;
    spawn_update_check(app, true);
}

void handle_native_open_model_settings(AppHandle const& app, std::string const& request)
{
    auto start = preamble(app);
    if (!start)
        return;
    auto dirs = resolve_app_dirs(app);
    if (dirs.is_error())
        return;
    auto page = support::parse_url(start->page);
    if (!page)
        return;
    auto org = org_path(page->path);
    // Allowed from "/onboarding" itself or from an org's "home" page; any other page ends the
    // hook.
    bool const onboarding = page->path == "/onboarding";
    if (!onboarding && !(org && org->second == "home"))
        return;
    if (!is_exact_request(request, model_settings_path))
        return;
    // Stricter than the other hooks: the live address must equal the home's origin text, and both
    // page and request must be on that origin.
    if (start->live_address != start->origin || !same_origin(start->page, start->origin)
        || !same_origin(request, start->origin))
        return;
    // From onboarding, the home folder under the data folder must also pass
    // places::setup_resumable; an org's home page skips this test.
    if (onboarding && !places::setup_resumable(places::home_folder(dirs.value().data_dir)))
        return;
    if (auto opened = open_model_settings_window(app); opened.is_error())
        support::log_failure(texts::model_settings_unopened_line, opened.error());
}

// Accepts two request shapes after the prefix. One segment is the thread, with the page tail
// "dm/agent/<agent>" and page query sessionId "default". Three segments are agent, session and
// thread. Their page is either the org's "codex-sessions" with agentId equal to the agent, or
// "dm/agent/<agent>" with sessionId equal to the session.
std::optional<CodexRequest> match_codex_request(std::string_view page_url, std::string_view request_url)
{
    auto page = support::parse_url(page_url);
    auto request = support::parse_url(request_url);
    if (!page || !request)
        return std::nullopt;
    auto org = org_path(page->path);
    if (!org)
        return std::nullopt;
    auto const& [organisation, tail] = *org;
    // The organisation segment must be a UUID, and the request may carry no query or fragment.
    if (request->query || request->fragment || !is_uuid(organisation))
        return std::nullopt;
    std::string_view path = request->path;
    if (!path.starts_with(codex_prefix))
        return std::nullopt;
    std::vector<std::string> segments;
    std::string_view rest = path.substr(codex_prefix.size());
    // Splits on every slash and keeps empty segments. "a/b/c" gives three, while "a/" gives "a"
    // and "", so a trailing slash changes the count and the request fails.
    while (true) {
        auto slash = rest.find('/');
        segments.emplace_back(rest.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    std::string_view const dm_prefix = "dm/agent/";
    if (segments.size() == 1) {
        auto const& thread = segments[0];
        if (!std::string_view(tail).starts_with(dm_prefix))
            return std::nullopt;
        auto agent = tail.substr(dm_prefix.size());
        if (!is_uuid(agent) || !is_uuid(thread))
            return std::nullopt;
        if (!opencode_handoff::query_param_matches(page->query, "sessionId", "default", true))
            return std::nullopt;
        return CodexRequest { organisation, agent, std::nullopt, thread };
    }
    if (segments.size() != 3)
        return std::nullopt;
    auto const& agent = segments[0];
    auto const& session = segments[1];
    auto const& thread = segments[2];
    if (!is_uuid(agent) || !is_uuid(thread))
        return std::nullopt;
    // Seven is the length of "default": a seven-character session must be exactly "default", and
    // any other length must be a UUID.
    if (session.size() == 7 ? session != "default" : !is_uuid(session))
        return std::nullopt;
    if (tail == "codex-sessions") {
        if (!opencode_handoff::query_param_matches(page->query, "agentId", agent, true))
            return std::nullopt;
    } else {
        // Any tail other than "codex-sessions" must name this same agent. The last argument to
        // query_param_matches is true only for the default session.
        if (tail != std::string(dm_prefix) + agent)
            return std::nullopt;
        if (!opencode_handoff::query_param_matches(page->query, "sessionId", session, session == "default"))
            return std::nullopt;
    }
    return CodexRequest { organisation, agent, session, thread };
}

void handle_native_open_codex(AppHandle const& app, std::string const& request)
{
    auto start = preamble(app);
    if (!start)
        return;
    if (!is_local_home_url(start->page, start->live_address, start->origin) || !same_origin(request, start->origin))
        return;
    auto codex = match_codex_request(start->page, request);
    if (!codex)
        return;
    auto dirs = resolve_app_dirs(app);
    if (dirs.is_error())
        return;
    auto key = opencode_handoff::read_owner_key(dirs.value().data_dir / "owner-key");
    if (!key)
        return;
    // The view points into the CodexRequest, which lives until the end of this function and so
    // outlasts the fetch.
    std::optional<std::string_view> session;
    if (codex->session)
        session = *codex->session;
    if (!backend::fetch_codex_session(
            start->port, *key, codex->organisation, codex->agent, session, codex->thread, live_settings(app).loopback))
        return;
    if (auto opened = app.platform().open_url("codex://threads/" + codex->thread); opened.is_error())
        support::log_failure(texts::codex_unopened_line, opened.error());
}

// Builds no Preamble and checks nothing itself. With no running home the page URL stays none, and
// open_session_in_opencode gets the context as it is.
void handle_native_open_opencode(AppHandle const& app, std::string const& request)
{
    auto dirs = resolve_app_dirs(app);
    if (dirs.is_error())
        return;
    auto port = app.state<backend::Backend>().running_home_port();
    opencode_handoff::HandoffContext context {
        .local_home_port = port,
        .page_url = port ? live_page_url(app) : std::nullopt,
        .live_address = app.state<LiveAddress>().get_live_address(),
        .data_dir = dirs.value().data_dir,
        .cli = resolve_opencode_cli(app),
        .limits = live_settings(app).loopback,
    };
    opencode_handoff::open_session_in_opencode(context, request);
}

}
