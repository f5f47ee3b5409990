#pragma once

#include "backend/backend_state.h"
#include "commands/command_table.h"
#include "commands/dispatcher.h"
#include "commands/platform_bridge.h"
#include "commands/test_bodies.h"
#include "config/app_context.h"
#include "local_home/client_windows.h"
#include "local_home/home_status.h"
#include "local_home/local_home_commands.h"
#include "local_home/page_calls.h"
#include "local_home/services.h"
#include "local_home/stand_in_hooks.h"
#include "platform/app_url.h"
#include "platform/headless/headless_platform.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The local home's commands (or those `add_bodies` adds) on the headless platform, reached
// through the page bridge (call, ok, failure), with the folders in a scratch folder and the live
// window's side recorded.
class LocalHomeFixture : public ::testing::Test, protected local_home::testing::PageCalls {
protected:
    using Json = nlohmann::json;
    using AddBodies = std::function<void(commands::CommandBodies&, local_home::Services&)>;

    explicit LocalHomeFixture(AddBodies const& add_bodies = local_home::add_local_home_commands)
        : PageCalls(platform, std::chrono::seconds(10))
        , services {
            .platform = platform,
            .state = state,
            .backend = backend,
            .app = app,
            .app_dirs = [this]() -> Result<support::AppDirs> {
                return support::AppDirs { config_dir(), data_dir() };
            },
            .hooks = recording_hooks(),
            .starter = [this](local_home::Services&, local_home::StartRequest) { ++connect_workers; },
        }
    {
        commands::CommandBodies bodies;
        add_bodies(bodies, services);
        dispatcher.emplace(commands::build_command_table(
                               commands::testing::with_every_body(std::move(bodies)), platform::is_app_local_url),
            state, commands::platform_blocking_runner(platform));
        platform.set_command_handler([this](platform::CommandCall& call) { return dispatcher->invoke(call); });
        EXPECT_FALSE(platform.add_capability(local_home::shell_windows_capability()).is_error());
    }

    ~LocalHomeFixture() override
    {
        wait_for_tailnet_checks();
        wait_for_commands();
    }

    // A status made while a public address is recorded asks the tailnet on a worker that borrows
    // the services, and so whatever their functions reach: a fixture whose members those reach
    // waits in its own destructor, before its members go.
    void wait_for_tailnet_checks()
    {
        EXPECT_TRUE(platform.pump_until(
            [this] { return platform.workers().running(local_home::tailnet_check_worker_name) == 0; }));
    }

    // A command whose answer the test stopped waiting for still runs on the blocking pool and
    // borrows the services, as a tailnet check does.
    void wait_for_commands()
    {
        EXPECT_TRUE(
            platform.pump_until([this] { return platform.blocking_pool().running() == 0; }, std::chrono::seconds(120)));
    }

    // Stand-ins for every hook, with the live window's side recorded.
    local_home::Hooks recording_hooks()
    {
        auto hooks = local_home::testing::stand_in_hooks();
        hooks.open_live_window = [this](std::string const& url) -> Result<void> {
            live_urls.push_back(url);
            return {};
        };
        hooks.live_address = [this] { return live_address; };
        hooks.set_live_address = [this](std::string address, std::uint16_t port) {
            live_address = std::move(address);
            live_port = port;
        };
        hooks.grant_live_origin = [this](std::string const& origin, std::string const& identifier) -> Result<void> {
            grants.emplace_back(origin, identifier);
            return {};
        };
        hooks.open_computers_window = [this]() -> Result<void> {
            ++computers_windows;
            return {};
        };
        return hooks;
    }

    std::filesystem::path config_dir() const { return scratch / "config"; }
    std::filesystem::path data_dir() const { return scratch / "data"; }

    // A window of `label` on `page` of our own pages (or any address).
    void open_window(std::string const& label, std::string const& url = platform::app_page_url("shell/index.html"))
    {
        ASSERT_FALSE(
            platform.create_window(platform::WindowOptions { .label = label, .url = url, .title = label }).is_error());
    }

    // Events delivered to `label` so far.
    std::vector<std::pair<std::string, Json>> events(std::string const& label)
    {
        platform.pump();
        auto const* window = platform.window(label);
        return window ? window->delivered_events : std::vector<std::pair<std::string, Json>> {};
    }

    ScratchDir scratch;
    platform::HeadlessPlatform platform;
    local_home::State state;
    backend::Backend backend;
    config::AppContext app = config::build_app_context();
    std::vector<std::string> live_urls;
    std::string live_address;
    std::uint16_t live_port = 0;
    std::vector<std::pair<std::string, std::string>> grants;
    int connect_workers = 0;
    int computers_windows = 0;
    local_home::Services services;
    std::optional<commands::Dispatcher> dispatcher;
};
