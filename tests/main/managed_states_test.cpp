/*
 * Checks the application's state registry. It covers which states register_managed_states adds and
 * in what order for the production and development identifiers, and that registering a name twice
 * or getting an absent state aborts. It also covers how LiveAddress matches URLs against its
 * stored origin, which argument lists request the standalone check, and that the starting page is
 * served with a Content-Security-Policy header.
 */
#include "backend/backend_state.h"
#include "local_home/state.h"
#include "main/live_address.h"
#include "main/managed_states.h"
#include "main/startup.h"

#include <gtest/gtest.h>

using namespace app;

TEST(ManagedStates, RegisteredOnceInStartUpOrder)
{
    struct Case {
        char const* identifier;
        std::vector<std::string> expected;
    };
    // The production identifier puts UpdateGate first; the .dev identifier leaves it out, and the
    // other four names keep the same order in both.
    Case const cases[] = {
        { "com.lumaq.parvel", { "UpdateGate", "Backend", "LiveAddress", "LocalHomeState", "ConnectorManager" } },
        { "com.lumaq.parvel.dev", { "Backend", "LiveAddress", "LocalHomeState", "ConnectorManager" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.identifier);
        auto context = config::build_app_context({ .identifier = c.identifier, .assets = {} });
        StateRegistry states;
        register_managed_states(states, context);
        EXPECT_EQ(states.order(), c.expected);
        EXPECT_EQ(states.find<UpdateGate>() != nullptr, context.is_production());
        // get returns a reference into the registry, so two calls yield the same object.
        EXPECT_EQ(&states.get<LiveAddress>(), &states.get<LiveAddress>());
        EXPECT_NE(states.find<backend::Backend>(), nullptr);
        EXPECT_NE(states.find<local_home::State>(), nullptr);
    }
}

TEST(ManagedStatesDeathTest, SecondRegistrationOrMissingStateStopsTheProgram)
{
    StateRegistry states;
    states.manage("LiveAddress", std::make_shared<LiveAddress>());
    // Each death statement runs in a child process and its output must contain VERIFY, so a
    // repeated name and a get of an unregistered type abort through the same check.
    EXPECT_DEATH(states.manage("LiveAddress", std::make_shared<LiveAddress>()), "VERIFY");
    EXPECT_DEATH((void)states.get<local_home::State>(), "VERIFY");
}

TEST(LiveAddress, MatchesOnlyTheStoredOrigin)
{
    LiveAddress local;
    EXPECT_FALSE(local.matches_live_address("http://127.0.0.1:8123/"));
    local.set_live_home_address(8123);
    EXPECT_EQ(local.get_live_address(), "http://127.0.0.1:8123");
    EXPECT_EQ(local.live_port(), 8123);
    LiveAddress remote;
    remote.set_live_address("https://home.example", 0);
    LiveAddress copy = remote; // every copy reaches the same record
    copy.set_live_address("https://home.example:8443", 0);
    EXPECT_EQ(remote.get_live_address(), "https://home.example:8443");
    // The shared record is set back, so the remote rows below compare against https on its default
    // port.
    remote.set_live_address("https://home.example", 0);

    struct Case {
        LiveAddress const* address;
        char const* url;
        bool expected;
    };
    Case const cases[] = {
        { &local, "http://127.0.0.1:8123/org/x/home?y=1#z", true },
        { &local, "http://localhost:8123/", false },
        { &local, "http://user@127.0.0.1:8123/", false },
        { &local, "http://user:pw@127.0.0.1:8123/", false },
        { &local, "http://127.0.0.1:8124/", false },
        { &remote, "https://HOME.example/a", true },
        { &remote, "https://home.example:443/", true },
        { &remote, "http://home.example/", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(c.address->matches_live_address(c.url), c.expected);
    }
}

TEST(StartUp, CheckStandaloneOnlyForTheExactArgument)
{
    struct Case {
        std::vector<std::string_view> arguments;
        bool expected;
    };
    // The flag counts at any position, the first included, but only in its exact spelling; a value
    // suffix, other case or missing dashes do not count.
    Case const cases[] = {
        { { "parvel-desktop-dev", "--check-standalone" }, true },
        { { "parvel-desktop-dev", "x", "--check-standalone", "y" }, true },
        { { "--check-standalone" }, true },
        { { "parvel-desktop-dev", "--check-standalone=1" }, false },
        { { "parvel-desktop-dev", "--Check-Standalone" }, false },
        { { "parvel-desktop-dev", "check-standalone" }, false },
        { { "parvel-desktop-dev" }, false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(wants_check_standalone(c.arguments), c.expected);
}

TEST(StartUp, ServesTheStartingPageWithItsPolicy)
{
    auto page = serve_app_page("/starting");
    ASSERT_TRUE(page.has_value());
    // Only the first nine characters are compared, so a charset parameter after text/html still
    // passes.
    EXPECT_EQ(page->media_type.substr(0, 9), "text/html");
    EXPECT_NE(page->body.find("正在打开你的工作区…"), std::string::npos);
    bool has_policy = false;
    for (auto const& [name, value] : page->headers)
        has_policy = has_policy || name == "Content-Security-Policy";
    EXPECT_TRUE(has_policy);
    // /index.html gives no page, so only the app's named pages are served.
    EXPECT_FALSE(serve_app_page("/index.html").has_value());
}
