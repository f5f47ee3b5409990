#pragma once

#include "support/result.h"

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// What a page may ask of the platform itself through the bridge (not the application's own
// commands, which decide for themselves which window they serve).
enum class FrameworkAction {
    Listen, // core:event:allow-listen
    Unlisten, // core:event:allow-unlisten
    Emit, // core:event:allow-emit
    StartDragging, // core:window:allow-start-dragging
    ToggleMaximize, // core:window:allow-internal-toggle-maximize
};

// A grant of permissions to some windows, for the application's own pages and/or remote pages.
struct Capability {
    std::string identifier;
    std::vector<std::string> windows; // labels
    bool app_pages = true; // the application's own pages (is_app_local_url)
    std::vector<std::string> remote_urls; // patterns such as "http://127.0.0.1:8123/*"
    std::vector<std::string> permissions; // "core:default", "core:window:allow-start-dragging", ...
};

// The run-time grants of the running application. Nothing is granted until a capability is
// added; capabilities are never withdrawn. Any thread.
class CapabilityRegistry {
public:
    // Fails, adding nothing, when a permission is unknown or a remote pattern is not of the form
    // "<scheme>://<host>[:port]/*".
    Result<void> add(Capability);

    // Whether a page at `url` in the window `label` may do `action`.
    bool allows(std::string_view label, std::string_view url, FrameworkAction) const;

private:
    struct Grant {
        std::vector<std::string> windows;
        bool app_pages = false;
        std::vector<std::string> remote_prefixes;
        std::set<FrameworkAction> actions;
    };
    mutable std::mutex m_mutex;
    std::vector<Grant> m_grants;
};

// The actions a permission identifier grants, or an error when the identifier is unknown.
Result<std::set<FrameworkAction>> resolve_permission(std::string_view identifier);

}
