/*
 * Window checks that let a command run only from a window whose label and app-local address match
 * what the command expects. Each guard tests an empty address first, so an unreadable window gets
 * its own text, then the label, then the page through shows_page: app-local test, URL parse, exact
 * path, and optionally no query, fragment, user name or password. A refusal carries a page text
 * for the answer and a detail naming what did not match.
 */
#include "commands/window_guards.h"

#include "commands/texts.h"
#include "support/url_parts.h"

namespace commands {

namespace {

// Every refusal uses the Refused code; the text is what the page receives, and the detail is kept
// apart from it.
Error refusal(std::string_view text, std::string detail = {})
{
    return Error::make(ErrorCode::Refused, std::string(text), std::move(detail));
}

enum class Extras {
    Allowed,
    Refused,
};

// The address is app-local and its path is exactly `path`; with Extras::Refused it also has
// no query, fragment, user name or password.
bool shows_page(std::string const& url, std::string_view path, AppLocalUrlTest const& is_app_local_url, Extras extras)
{
    // The app-local test runs before parsing, so a non-local address is refused without being
    // parsed.
    if (!is_app_local_url(url))
        return false;
    auto parts = support::parse_url(url);
    // The path must match exactly: "/shell/index.html/" or "/shell/index.htm" fails, while with
    // Extras::Allowed "/shell/index.html?tab=x" passes.
    if (!parts || parts->path != path)
        return false;
    if (extras == Extras::Refused && (parts->query || parts->fragment || parts->user || parts->password))
        return false;
    return true;
}

}

Result<void> guard_host_window(CallingWindow const& window, AppLocalUrlTest const& is_app_local_url)
{
    if (window.url.empty())
        return refusal(texts::window_unreadable, "window address unreadable");
    // Only the prefs and welcome windows count as host windows, and both must show the shell page.
    if (window.label != "prefs" && window.label != "welcome")
        return refusal(texts::not_host_window, "label " + window.label);
    if (!shows_page(window.url, "/shell/index.html", is_app_local_url, Extras::Allowed))
        return refusal(texts::not_host_window, "address " + window.url);
    return {};
}

Result<void> guard_host_or_starting_window(CallingWindow const& window, AppLocalUrlTest const& is_app_local_url)
{
    // The main or live window on the starting page passes at once; any other window falls through
    // to the host guard, whose refusal texts it then answers.
    if (!window.url.empty() && (window.label == "main" || window.label == "live")
        && shows_page(window.url, "/starting.html", is_app_local_url, Extras::Refused))
        return {};
    return guard_host_window(window, is_app_local_url);
}

Result<void> guard_computers_window(CallingWindow const& window, AppLocalUrlTest const& is_app_local_url)
{
    if (window.url.empty())
        return refusal(texts::computers_window_unreadable, "window address unreadable");
    if (window.label != "computers" || !shows_page(window.url, "/computers.html", is_app_local_url, Extras::Refused))
        return refusal(texts::not_computers_window);
    return {};
}

Result<void> guard_prefs_window(CallingWindow const& window, AppLocalUrlTest const& is_app_local_url)
{
    // The prefs guard reuses the computers window's unreadable text, and its refusal names only
    // the prefs window as the one that may open the computers window.
    if (window.url.empty())
        return refusal(texts::computers_window_unreadable, "window address unreadable");
    if (window.label != "prefs" || !shows_page(window.url, "/shell/index.html", is_app_local_url, Extras::Allowed))
        return refusal(texts::only_prefs_opens_computers);
    return {};
}

Result<void> guard_model_settings_window(CallingWindow const& window, AppLocalUrlTest const& is_app_local_url)
{
    if (window.url.empty())
        return refusal(texts::model_window_unreadable, "window address unreadable");
    if (window.label != "model-settings"
        || !shows_page(window.url, "/model-settings.html", is_app_local_url, Extras::Allowed))
        return refusal(texts::not_model_window);
    return {};
}

Result<void> guard_page_window(
    CallingWindow const& window, std::string_view label, std::string_view page, AppLocalUrlTest const& is_app_local_url)
{
    // Label, exact page path and absence of extras are tested together and answer one text; a URL
    // that passes is then parsed again and refused when it names a port.
    if (window.url.empty() || window.label != label
        || !shows_page(window.url, "/" + std::string(page), is_app_local_url, Extras::Refused))
        return refusal(texts::not_page_window);
    // The application's own origin has no port: one named makes it another origin.
    if (auto parts = support::parse_url(window.url); !parts || parts->port)
        return refusal(texts::not_page_window, "port in " + window.url);
    return {};
}

}
