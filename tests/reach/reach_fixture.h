/*
 * Builds a full command path for the reach tests: page calls from the `prefs` window go through
 * the headless platform to a `commands::Dispatcher` whose reach bodies share `home` and the tool's
 * options. `home` reads `phase` and `stop` from the fixture and places its folders under
 * `scratch`, so tests steer a change by setting those members before calling. `ok`, `call` and
 * `reach_events` pump the platform so that answers and events arrive. `record` and `save` read and
 * write the same state files the commands use.
 */
#pragma once

#include "backend/local_state.h"
#include "commands/busy_flags.h"
#include "commands/command_table.h"
#include "commands/dispatcher.h"
#include "commands/platform_bridge.h"
#include "commands/test_bodies.h"
#include "platform/app_url.h"
#include "platform/headless/headless_platform.h"
#include "reach/local_home.h"
#include "reach/reach_commands.h"
#include "reach/stand_in_tailscale.h"

#include <gtest/gtest.h>

// The reach commands on the headless platform through the page bridge, with the stand-in
// `tailscale`, short time limits, folders in a scratch folder and a restart of the home that only
// counts. The prefs window listens to `local-server://reach`. The home is recorded as running on
// 4321.
class ReachFixture : public ::testing::Test {
protected:
    using Json = nlohmann::json;

    ReachFixture()
    {
        commands::CommandBodies bodies;
        // The reach bodies capture `home` and options built from the short `limits` below.
        reach::add_reach_commands(bodies, home, tool.options(limits));
        dispatcher.emplace(commands::build_command_table(
                               commands::testing::with_every_body(std::move(bodies)), platform::is_app_local_url),
            busy, commands::platform_blocking_runner(platform));
        // The handler dereferences `dispatcher` on every call, so a test may emplace a new
        // dispatcher later without touching the platform.
        platform.set_command_handler([this](platform::CommandCall& call) { return dispatcher->invoke(call); });
        EXPECT_FALSE(platform
                         .add_capability(platform::Capability { .identifier = "prefs",
                             .windows = { "prefs" },
                             .app_pages = true,
                             .remote_urls = {},
                             .permissions = { "core:default" } })
                         .is_error());
        EXPECT_FALSE(platform
                         .create_window(platform::WindowOptions {
                             .label = "prefs", .url = platform::app_page_url("shell/index.html"), .title = "prefs" })
                         .is_error());
        // Subscribed here so `reach_events` can find this channel's payloads among the window's
        // delivered events.
        platform.page_listen("prefs", "local-server://reach");
        platform.pump();

        backend::LocalState recorded;
        recorded.installed = true;
        recorded.run = true;
        recorded.url = "http://127.0.0.1:4321";
        // The home starts recorded as installed and running on 4321; this is the local address the
        // reach commands publish and `discover` lists.
        save(recorded);
    }

    std::filesystem::path config_dir() const { return scratch / "config"; }
    std::filesystem::path data_dir() const { return scratch / "data"; }
    std::filesystem::path public_url_file() const { return data_dir() / "public-url"; }

    backend::LocalState record() const { return backend::load_local_state(config_dir(), data_dir()); }
    void save(backend::LocalState const& recorded) const
    {
        ASSERT_FALSE(backend::save_local_state(config_dir(), recorded).is_error());
    }

    platform::HeadlessPlatform::PageAnswer call(std::string const& command, Json args = Json::object())
    {
        auto answer = platform.page_invoke("prefs", command, std::move(args));
        // Waits up to 30 s, longer than any limit in `limits`, and names the command if the answer
        // never arrives.
        EXPECT_TRUE(platform.pump_until([&] { return answer->done; }, std::chrono::seconds(30))) << command;
        return *answer;
    }
    Json ok(std::string const& command, Json args = Json::object())
    {
        auto answer = call(command, std::move(args));
        // This checks only that the call itself succeeded; a refused change still passes here and
        // carries `ok: false` inside the returned value.
        EXPECT_TRUE(answer.ok) << command << ": " << answer.value;
        return answer.value;
    }

    // Payloads of `local-server://reach` so far.
    std::vector<Json> reach_events()
    {
        // Pumps first so that events emitted since the last pump are delivered before they are
        // read.
        platform.pump();
        std::vector<Json> payloads;
        for (auto const& [name, payload] : platform.window("prefs")->delivered_events) {
            if (name == "local-server://reach")
                payloads.push_back(payload);
        }
        return payloads;
    }

    ScratchDir scratch;
    StandInTailscale tool;
    // Limits of a few seconds keep a hanging run from stalling a test for long, and the 50 ms poll
    // lets stop checks act quickly.
    reach::TailscaleLimits limits { .status = std::chrono::seconds(5),
        .serve = std::chrono::seconds(5),
        .serve_login = std::chrono::seconds(5),
        .serve_poll = std::chrono::milliseconds(50),
        .off = std::chrono::seconds(5) };
    platform::HeadlessPlatform platform;
    commands::BusyFlags busy;
    // Set before a change starts; read by it on the pool.
    std::string phase = "running";
    // `home` holds this by reference, so a running change sees it change.
    std::atomic<bool> stop { false };
    // Counts calls of the function that `ask_restart` returns, not calls of `ask_restart` itself.
    int connects = 0;
    // Declared after `platform` and `stop`, which it refers to, so both exist when it is built.
    reach::LocalHome home {
        .platform = platform,
        .phase = [this] { return phase; },
        .stop = stop,
        .app_dirs = [this]() -> Result<support::AppDirs> {
            return support::AppDirs { config_dir(), data_dir() };
        },
        .ask_restart =
            [this] {
                return std::function<Result<void>()>([this]() -> Result<void> {
                    ++connects;
                    return {};
                });
            },
    };
    // Optional so it can be emplaced after the command table is built, and replaced later by
    // tests.
    std::optional<commands::Dispatcher> dispatcher;
};
