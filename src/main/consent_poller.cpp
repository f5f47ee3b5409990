#include "main/consent_poller.h"

#include "backend/api_requests.h"
#include "backend/backend_state.h"
#include "backend/loopback_client.h"
#include "backend/startup_target.h"
#include "main/live_address.h"
#include "main/live_settings.h"
#include "main/live_texts.h"
#include "main/window_helpers.h"
#include "platform/detached_thread.h"
#include "support/log.h"
#include "support/url_parts.h"

#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

namespace app {

namespace {

// The live window has one address at a time, so one poller is enough: each new poller takes
// the next generation and the older ones end at their next pass.
std::atomic<unsigned long long> s_poller_generation { 0 };
std::atomic<int> s_running_pollers { 0 };
std::atomic<unsigned long long> s_poller_passes { 0 };

void open_consent_window(AppHandle const& app, std::string const& url, std::uint16_t port)
{
    auto& platform = app.platform();
    std::string const label(consent_label);
    if (platform.has_window(label)) {
        (void)platform.navigate(label, url);
        (void)platform.show_window(label);
        (void)platform.focus_window(label);
        return;
    }
    auto options = build_app_window(label, url);
    options.title = std::string(texts::consent_title);
    options.size = { 560, 760 };
    options.centered = true;
    options.navigation_filter = [app, port](std::string const&, platform::NavigationRequest const& request) {
        return handle_consent_navigation(app, port, request);
    };
    if (auto created = platform.create_window(std::move(options)); created.is_error()) {
        support::log_error("open the consent window", created.error());
        return;
    }
    (void)platform.focus_window(label);
}

void poll_authorize_requests(AppHandle app, std::string owner_key, std::uint16_t port, unsigned long long generation)
{
    auto const interval = live_settings(app).consent_poll_interval;
    auto const limits = live_settings(app).loopback;
    std::set<std::string> seen;
    while (true) {
        std::this_thread::sleep_for(interval);
        if (s_poller_generation.load() != generation || app.state<LiveAddress>().live_port() != port)
            break;
        s_poller_passes.fetch_add(1);
        // The owner key goes only to this application's own home, never to whatever else
        // listens on the port after the home stopped.
        if (app.state<backend::Backend>().running_backend_port() != port)
            continue;
        for (auto const& id : backend::fetch_authorize_requests(port, owner_key, limits)) {
            if (s_poller_generation.load() != generation)
                break;
            if (seen.insert(id).second)
                open_consent_for_request(app, port, id);
        }
    }
    s_running_pollers.fetch_sub(1);
}

}

void start_consent_poller(AppHandle const& app, std::string owner_key, std::uint16_t port)
{
    auto generation = s_poller_generation.fetch_add(1) + 1;
    s_running_pollers.fetch_add(1);
    auto started = platform::spawn_detached("consent-poller", [app, owner_key = std::move(owner_key), port, generation] {
        poll_authorize_requests(app, owner_key, port, generation);
    });
    if (started.is_error()) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

int running_consent_pollers() { return s_running_pollers.load(); }
unsigned long long consent_poller_passes() { return s_poller_passes.load(); }

void open_consent_for_request(AppHandle const& app, std::uint16_t port, std::string const& request_id)
{
    auto url = backend::local_authorize_url(port, request_id);
    if (!support::parse_url(url))
        return;
    app.platform().post_to_main([app, url, port] { open_consent_window(app, url, port); });
}

platform::NavigationVerdict handle_consent_navigation(AppHandle const& app, std::uint16_t port, platform::NavigationRequest const& request)
{
    if (backend::is_loopback_port_url(request.url, port))
        return platform::NavigationVerdict::Allow;
    auto url = support::parse_url(request.url);
    if (!url || (url->scheme != "http" && url->scheme != "https" && url->scheme != "cursor"))
        return platform::NavigationVerdict::Cancel;
    if (request.frame != platform::FrameKind::Main)
        return platform::NavigationVerdict::Cancel;
    // The link leaves the home: the system opens it and the window closes afterwards.
    auto& platform = app.platform();
    platform.post_to_main([&platform] {
        if (platform.has_window(std::string(consent_label)))
            (void)platform.close_window(std::string(consent_label));
    });
    return platform::NavigationVerdict::OpenInBrowser;
}

}
