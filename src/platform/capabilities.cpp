/*
 * Turns permission identifiers into sets of framework actions and keeps the grants made from
 * capabilities, so that allows can say whether a window's page at some URL may do an action. add
 * resolves every remote pattern and permission into a Grant before it takes the mutex, so a
 * capability with one bad entry leaves the registry as it was. allows takes the same mutex and
 * passes when any one grant holds the action, names the window and covers the URL.
 */
#include "platform/capabilities.h"

#include "platform/app_url.h"
#include "platform/texts.h"

#include <algorithm>
#include <map>

namespace platform {

namespace {

using Actions = std::set<FrameworkAction>;

// The permission sets this platform knows. Default sets of namespaces whose commands pages
// cannot reach here (app, image, menu, path, resources, tray, webview) grant nothing further.
std::map<std::string_view, Actions> const& permission_table()
{
    // Built on first use; a function-local static is initialised once even when several threads
    // call at the same time.
    static std::map<std::string_view, Actions> const table = [] {
        std::map<std::string_view, Actions> t;
        t["core:event:allow-listen"] = { FrameworkAction::Listen };
        t["core:event:allow-unlisten"] = { FrameworkAction::Unlisten };
        t["core:event:allow-emit"] = { FrameworkAction::Emit };
        t["core:event:allow-emit-to"] = { FrameworkAction::Emit };
        t["core:window:allow-start-dragging"] = { FrameworkAction::StartDragging };
        t["core:window:allow-internal-toggle-maximize"] = { FrameworkAction::ToggleMaximize };
        t["core:event:default"] = { FrameworkAction::Listen, FrameworkAction::Unlisten, FrameworkAction::Emit };
        t["core:window:default"] = { FrameworkAction::ToggleMaximize };
        // Empty sets, so that resolve_permission accepts these names instead of failing on them as
        // unknown.
        for (auto name : { "core:app:default", "core:image:default", "core:menu:default", "core:path:default",
                 "core:resources:default", "core:tray:default", "core:webview:default" })
            t[name] = {};
        // The union of the nine namespace defaults, read from entries already made: Listen,
        // Unlisten, Emit and ToggleMaximize, but not StartDragging.
        Actions core;
        for (auto name :
            { "core:app:default", "core:event:default", "core:image:default", "core:menu:default", "core:path:default",
                "core:resources:default", "core:tray:default", "core:webview:default", "core:window:default" })
            core.insert(t[name].begin(), t[name].end());
        t["core:default"] = core;
        return t;
    }();
    return table;
}

// "<scheme>://<authority>/*" gives the prefix "<scheme>://<authority>/".
std::optional<std::string> remote_prefix(std::string_view pattern)
{
    if (!pattern.ends_with("/*"))
        return std::nullopt;
    auto prefix = pattern.substr(0, pattern.size() - 1);
    auto separator = prefix.find("://");
    if (separator == std::string_view::npos || separator == 0)
        return std::nullopt;
    auto authority = prefix.substr(separator + 3, prefix.size() - separator - 4);
    // A path, query, fragment, user part or wildcard in the authority refuses the whole pattern.
    if (authority.empty() || authority.find_first_of("/?#@*") != std::string_view::npos)
        return std::nullopt;
    return std::string(prefix);
}

}

Result<std::set<FrameworkAction>> resolve_permission(std::string_view identifier)
{
    auto const& table = permission_table();
    auto it = table.find(identifier);
    if (it == table.end())
        return Error::make(ErrorCode::InvalidData, texts::unknown_permission(identifier), std::string(identifier));
    return it->second;
}

Result<void> CapabilityRegistry::add(Capability capability)
{
    Grant grant;
    grant.windows = std::move(capability.windows);
    grant.app_pages = capability.app_pages;
    for (auto const& pattern : capability.remote_urls) {
        auto prefix = remote_prefix(pattern);
        if (!prefix)
            return Error::make(
                ErrorCode::InvalidData, texts::unknown_permission(pattern), "bad remote pattern " + pattern);
        grant.remote_prefixes.push_back(std::move(*prefix));
    }
    for (auto const& permission : capability.permissions) {
        auto actions = TRY(resolve_permission(permission));
        grant.actions.insert(actions.begin(), actions.end());
    }
    std::lock_guard lock(m_mutex);
    m_grants.push_back(std::move(grant));
    return {};
}

bool CapabilityRegistry::allows(std::string_view label, std::string_view url, FrameworkAction action) const
{
    std::lock_guard lock(m_mutex);
    return std::any_of(m_grants.begin(), m_grants.end(), [&](Grant const& grant) {
        if (!grant.actions.contains(action))
            return false;
        if (std::find(grant.windows.begin(), grant.windows.end(), label) == grant.windows.end())
            return false;
        // An application page passes here without any prefix; a remote page needs one of the
        // grant's prefixes to start its URL.
        if (grant.app_pages && is_app_local_url(url))
            return true;
        return std::any_of(grant.remote_prefixes.begin(), grant.remote_prefixes.end(),
            [&](std::string const& prefix) { return url.starts_with(prefix); });
    });
}

}
