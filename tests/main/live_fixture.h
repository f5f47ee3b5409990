#pragma once

#include "backend/backend_state.h"
#include "backend/local_state.h"
#include "connector/startup_pass.h"
#include "local_home/home_lifecycle.h"
#include "local_home/home_status.h"
#include "local_home/state.h"
#include "main/app_handle.h"
#include "main/consent_poller.h"
#include "main/live_address.h"
#include "main/live_settings.h"
#include "main/local_home_wiring.h"
#include "main/managed_states.h"
#include "main/stand_in_home.h"
#include "main/startup.h"
#include "platform/headless/headless_platform.h"
#include <algorithm>
#include <atomic>
#include <optional>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

// The application on the headless platform with the stand-in runtime as its packaged home, its
// folders in a fresh install root and short time limits.
struct LiveApp {
    explicit LiveApp(std::string identifier = "com.lumaq.parvel.dev")
        : context(config::build_app_context({ .identifier = std::move(identifier), .assets = {} }))
    {
        app::register_managed_states(states, context);
        auto settings = std::make_shared<app::LiveSettings>();
        settings->consent_poll_interval = std::chrono::milliseconds(40);
        settings->start_limits.readiness = std::chrono::milliseconds(20000);
        settings->start_limits.poll_interval = std::chrono::milliseconds(30);
        // A stand-in `tailscale` started under a sanitizer on a loaded machine can take longer
        // than the status's three seconds to answer; no test here waits on that limit.
        settings->tailscale_limits.status = std::chrono::seconds(30);
        settings->resources_dir = home.resources();
        settings->app_dirs = support::AppDirs { home.config_dir(), home.data_dir() };
        settings->downloads_dir = home.root() / "Downloads";
        states.manage("LiveSettings", std::move(settings));
        // The home is set up and meant to run, so a connect flow starts it.
        backend::LocalState installed;
        installed.installed = true;
        installed.run = true;
        EXPECT_FALSE(backend::save_local_state(home.config_dir(), installed).is_error());
        app::register_local_home_services(app);
        app::register_command_states(app);
    }

    ~LiveApp()
    {
        // A connect worker borrows the platform and the states until it returns; pollers' timers
        // end once the live address changes. Nothing may outlive the platform, and no thread the
        // test started runs on into the program's exit, the connectors' start-up pass among them.
        auto& workers = platform.workers();
        pump_until([&] {
            return workers.running(local_home::connect_worker_name) == 0
                && workers.running(local_home::tailnet_check_worker_name) == 0
                && workers.running(connector::startup_pass_worker_name) == 0;
        });
        states.get<app::LiveAddress>().set_live_address("", 0);
        pump_until([&] { return platform.timers() == 0; });
        states.get<backend::Backend>().stop_watching();
        states.get<backend::Backend>().stop_home();
    }

    bool pump_until(std::function<bool()> done, std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        return platform.pump_until(std::move(done), limit);
    }

    // Runs `work` on a thread while the main queue is pumped, as the loop would.
    template<typename Work> auto off_main(Work work)
    {
        using Value = decltype(work());
        std::optional<Value> outcome;
        std::atomic<bool> done { false };
        std::thread worker([&] {
            outcome.emplace(work());
            done = true;
        });
        EXPECT_TRUE(pump_until([&] { return done.load(); }, std::chrono::seconds(60)));
        worker.join();
        platform.pump();
        return std::move(*outcome);
    }

    std::string phase() { return states.get<local_home::State>().phase(); }
    local_home::Services& services() { return app::local_home_services(app); }

    StandInHome home;
    platform::HeadlessPlatform platform;
    config::AppContext context;
    app::StateRegistry states;
    app::AppHandle app { platform, context, states };
};
