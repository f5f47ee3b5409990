#include "main/run_events.h"

#include "backend/backend_state.h"
#include "local_home/home_lifecycle.h"
#include "main/connector_wiring.h"
#include "main/gray_wiring.h"
#include "main/live_address.h"
#include "main/live_settings.h"
#include "main/live_texts.h"
#include "main/local_home_wiring.h"
#include "support/log.h"
#include "support/process.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace app {

bool is_enrollment_link(std::string_view url)
{
    constexpr std::string_view link = "parvel-update://enroll";
    if (url.size() != link.size())
        return false;
    for (std::size_t i = 0; i < link.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != link[i])
            return false;
    }
    return true;
}

void handle_run_event(AppHandle const& app, platform::RunEvent const& event)
{
    auto& platform = app.platform();
    switch (event.kind) {
    case platform::RunEvent::Kind::OpenUrls:
        for (auto const& url : event.urls) {
            if (is_enrollment_link(url)) {
                if (auto opened = open_gray_enrollment_window(app); opened.is_error())
                    support::log_failure(texts::enrollment_window_unopened_line, opened.error());
            } else {
                handle_opened_link(app, url);
            }
        }
        break;
    case platform::RunEvent::Kind::Reopen: {
        if (event.has_visible_window)
            break;
        std::vector<std::string> candidates;
        if (!app.state<LiveAddress>().get_live_address().empty())
            candidates.push_back("live");
        candidates.push_back("welcome");
        bool shown = false;
        for (auto const& label : candidates) {
            if (!platform.has_window(label))
                continue;
            (void)platform.show_window(label);
            (void)platform.unminimize_window(label);
            (void)platform.focus_window(label);
            shown = true;
            break;
        }
        // Here the menu lives in the windows: a start again with nothing to bring back shows the
        // welcome window, so the application never runs on with no way to reach it or quit.
        if (!shown) {
            if (auto opened = show_shell_window(app, "welcome"); opened.is_error())
                support::log_error("show the welcome window", opened.error());
        }
        break;
    }
    case platform::RunEvent::Kind::Exit: {
        local_home::begin_local_home_exit(local_home_services(app));
        stop_all_connectors(app);
        // The exit watch reports to states that go with the application: it ends first.
        app.state<backend::Backend>().stop_watching();
        app.state<backend::Backend>().stop_home();
        // A home still starting, a restore or a move program: none may outlive the application.
        support::kill_all_children();
        // With those gone, the work that waited on them ends: the blocking pool's (an installation
        // or a reach change with its connect flow), then the workers (connect workers among them,
        // some started by that work). None may outlive the states; work not yet begun never begins.
        auto const limit = live_settings(app).workers_exit_limit;
        auto const deadline = std::chrono::steady_clock::now() + limit;
        bool ended = app.platform().blocking_pool().close(limit);
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        ended = app.platform().workers().wait_for_all(std::max(left, std::chrono::milliseconds(0))) && ended;
        if (!ended)
            std::fputs("workers still running at exit\n", stderr);
        break;
    }
    }
}

}
