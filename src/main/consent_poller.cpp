#include "main/consent_poller.h"

#include "backend/api_requests.h"
#include "backend/backend_state.h"
#include "backend/loopback_client.h"
#include "backend/startup_target.h"
#include "main/live_address.h"
#include "main/live_settings.h"
#include "main/live_texts.h"
#include "main/window_helpers.h"
#include "support/log.h"
#include "support/url_parts.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <vector>

namespace app {

namespace {

// The live window has one address at a time, so one poller is enough: each new poller takes
// the next generation and the older ones end at their next pass.
std::atomic<unsigned long long> s_poller_generation { 0 };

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
        support::log_failure(texts::consent_window_unopened_line, created.error());
        return;
    }
    (void)platform.focus_window(label);
}

// One poller: its timer and the questions it hands to the blocking pool share it.
struct ConsentPoller {
    AppHandle app;
    std::string owner_key;
    std::uint16_t port = 0;
    unsigned long long generation = 0;
    std::set<std::string> seen; // main thread
    bool asking = false; // main thread: a question is still out
};

// A pass, on the main thread: false ends the poller, never while its question is out, so that
// an ended poller leaves nothing behind on the pool.
bool poll_authorize_requests(std::shared_ptr<ConsentPoller> const& poller)
{
    auto const& app = poller->app;
    if (poller->asking)
        return true;
    if (s_poller_generation.load() != poller->generation || app.state<LiveAddress>().live_port() != poller->port)
        return false;
    poller->asking = true;
    app.platform().blocking_pool().run(
        [app, port = poller->port, owner_key = poller->owner_key, limits = live_settings(app).loopback] {
            // The owner key goes only to this application's own home, never to whatever else
            // listens on the port after the home stopped.
            if (app.state<backend::Backend>().running_home_port() != port)
                return std::vector<std::string> {};
            return backend::fetch_authorize_requests(port, owner_key, limits);
        },
        [poller](Result<std::vector<std::string>> ids) {
            poller->asking = false;
            if (ids.is_error())
                return;
            for (auto const& id : ids.value()) {
                if (s_poller_generation.load() != poller->generation)
                    break;
                if (poller->seen.insert(id).second)
                    open_consent_for_request(poller->app, poller->port, id);
            }
        });
    return true;
}

}

void start_consent_poller(AppHandle const& app, std::string owner_key, std::uint16_t port)
{
    auto generation = s_poller_generation.fetch_add(1) + 1;
    auto poller
        = std::make_shared<ConsentPoller>(ConsentPoller { app, std::move(owner_key), port, generation, {}, false });
    app.platform().repeat_on_main(
        live_settings(app).consent_poll_interval, [poller] { return poll_authorize_requests(poller); });
}

void open_consent_for_request(AppHandle const& app, std::uint16_t port, std::string const& request_id)
{
    auto url = backend::local_authorize_url(port, request_id);
    if (!support::parse_url(url))
        return;
    app.platform().post_to_main([app, url, port] { open_consent_window(app, url, port); });
}

platform::NavigationVerdict handle_consent_navigation(
    AppHandle const& app, std::uint16_t port, platform::NavigationRequest const& request)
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
