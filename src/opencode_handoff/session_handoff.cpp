/*
 * Decides whether a request from the live window may open an OpenCode session, and opens it when
 * every check passes. The checks run from cheapest to costliest: the home port and live address
 * first, then both URLs' origins and shapes, then the ids in the path and query. After those come
 * the owner key on disk and a request to the home for the session's folder, which
 * opencode_session_dir must confirm. A failed check gives Dropped; only a launch failure is an
 * error, and open_session_in_opencode logs it.
 */
#include "opencode_handoff/session_handoff.h"

#include "backend/api_requests.h"
#include "opencode_handoff/session_rules.h"
#include "opencode_handoff/texts.h"
#include "support/home_origin.h"
#include "support/log.h"
#include "support/url_parts.h"

namespace opencode_handoff {

namespace {

// A password or fragment rejects the URL whenever it is present. A user name rejects it only when
// it is not empty.
bool has_credentials_or_fragment(support::UrlParts const& url)
{
    return (url.user && !url.user->empty()) || url.password || url.fragment;
}

}

Result<HandoffOutcome> hand_off_session(HandoffContext const& context, std::string_view requested_url)
{
    auto const dropped = HandoffOutcome::Dropped;
    if (!context.local_home_port || !context.page_url)
        return dropped;
    auto const origin = "http://127.0.0.1:" + std::to_string(*context.local_home_port);
    if (context.live_address != origin)
        return dropped;

    auto page = support::parse_url(*context.page_url);
    if (!page || has_credentials_or_fragment(*page) || support::normalize_origin(*context.page_url) != origin)
        return dropped;
    auto request = support::parse_url(requested_url);
    // The request must carry no query; the session's parameters are read from the page's query
    // instead.
    if (!request || has_credentials_or_fragment(*request) || support::normalize_origin(requested_url) != origin
        || request->query)
        return dropped;

    std::string_view page_path = page->path;
    // 20 is "/org/" plus "/codex-sessions" (5 + 15). The size check keeps the substr below from
    // underflowing on a 19-character path like "/org/codex-sessions", where the two ends overlap.
    if (page_path.size() < 20 || !page_path.starts_with("/org/") || !page_path.ends_with("/codex-sessions"))
        return dropped;
    auto organisation = page_path.substr(5, page_path.size() - 5 - std::string_view("/codex-sessions").size());

    auto match = match_opencode_path(request->path);
    if (!match)
        return dropped;
    // "A/ses_x" splits at the first slash into session id "A" and native id "ses_x". A second
    // slash stays in the native id, and is_native_session_id rejects it.
    auto slash = match->rest.find('/');
    if (slash == std::string::npos)
        return dropped;
    auto session_id = match->rest.substr(0, slash);
    auto native_id = match->rest.substr(slash + 1);
    if (!is_native_session_id(native_id) || !is_uuid(organisation) || !is_uuid(session_id))
        return dropped;
    // The page must have been opened for this very session on the OpenCode backend, each name
    // appearing exactly once.
    if (!query_has_single(page->query, "backend", "opencode")
        || !query_has_single(page->query, "sessionId", session_id))
        return dropped;

    // The key is read on every hand-off, so a changed or removed key applies at once.
    auto key = read_owner_key(context.data_dir / "owner-key");
    if (!key)
        return dropped;
    auto const desktop = match->launch == Launch::Desktop;
    // Only a desktop launch asks the home to require desktop readiness.
    auto cwd = backend::fetch_opencode_session(*context.local_home_port, *key, organisation, session_id, native_id,
        desktop ? backend::DesktopReadiness::Required : backend::DesktopReadiness::NotRequired, context.limits);
    if (!cwd)
        return dropped;
    // The folder the home returns is used only after it is confirmed to lie at the expected place
    // inside the data folder.
    auto working_dir = opencode_session_dir(context.data_dir, session_id, *cwd);
    if (!working_dir)
        return dropped;

    // TRY returns a launch failure as the error. On this system the desktop branch always fails
    // that way.
    if (desktop)
        TRY(open_in_opencode_desktop(*working_dir));
    else
        TRY(open_in_opencode_cli(context.data_dir, *working_dir, native_id, context.cli));
    return HandoffOutcome::Opened;
}

void open_session_in_opencode(HandoffContext const& context, std::string_view requested_url)
{
    auto outcome = hand_off_session(context, requested_url);
    // A Dropped outcome is a value, not an error, so it is never logged.
    if (outcome.is_error())
        support::log_failure(texts::handoff_failed_line, outcome.error());
}

}
