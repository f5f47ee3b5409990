#include "reach/stand_in_tailscale.h"
#include "reach/tailnet_status.h"
#include "reach/tailscale_serve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string const self_host = "parvel-dev.tail0000.ts.net";
std::string const login = "https://login.tailscale.com/a/5e7v1c3";

// Limits for the runs a test does not time: a slow, busy machine still meets them. A test that
// times a limit shrinks that one; the poll stays at its real 200 ms.
reach::TailscaleLimits test_limits()
{
    return reach::TailscaleLimits { .status = 30s, .serve = 30s, .serve_login = 30s, .serve_poll = 200ms, .off = 30s };
}

struct Published {
    reach::ServeOutcome outcome;
    std::vector<std::string> reported;
    Clock::duration took; // the whole call, the status runs before `serve` included
    Clock::duration serve_took; // from the first look at the running `serve` to the end
};

// The stop check is asked first right after `serve` started, so its first call marks the start of
// the run whose limits are timed; the status runs before it take what the machine needs.
Published publish(
    StandInTailscale const& tool, reach::TailscaleLimits limits = test_limits(), std::function<bool()> stop = {})
{
    Published result { reach::ServeError {}, {}, {}, {} };
    std::optional<Clock::time_point> first_look;
    auto const began = Clock::now();
    result.outcome = reach::publish_with_tailscale_serve(
        4321, [&](std::string const& url) { result.reported.push_back(url); },
        [&] {
            if (!first_look)
                first_look = Clock::now();
            return stop && stop();
        },
        tool.options(limits));
    auto const ended = Clock::now();
    result.took = ended - began;
    result.serve_took = ended - first_look.value_or(ended);
    return result;
}

// The outcome as one value: the error's problem, or "published: <address>". Tests compare it
// whole, so an outcome of the other kind fails with what it was.
Json described(reach::ServeOutcome const& outcome)
{
    auto const* error = std::get_if<reach::ServeError>(&outcome);
    return error ? error->problem() : Json("published: " + std::get<std::string>(outcome));
}

TEST(TailscaleServe, PublishesOnTheFirstFreePort)
{
    StandInTailscale tool;
    auto first = publish(tool);
    EXPECT_EQ(described(first.outcome), "published: https://" + self_host);
    EXPECT_EQ(tool.runs(),
        (std::vector<std::vector<std::string>> { { "status", "--json" }, { "serve", "status", "--json" },
            { "serve", "--bg", "--https=443", "http://127.0.0.1:4321" } }));
    EXPECT_EQ(tool.serve()["Web"][self_host + ":443"]["Handlers"]["/"]["Proxy"], "http://127.0.0.1:4321");

    // 443 now proxies to another home: 8443.
    tool.set_serve({ { "Web",
        { { self_host + ":443", { { "Handlers", { { "/", { { "Proxy", "http://127.0.0.1:9" } } } } } } } } } });
    EXPECT_EQ(described(publish(tool).outcome), "published: https://" + self_host + ":8443");

    // Both taken: nothing is started.
    tool.set_serve({ { "TCP", { { "443", Json::object() }, { "8443", Json::object() } } } });
    auto const runs_before = tool.runs().size();
    EXPECT_EQ(described(publish(tool).outcome), (Json { { "reason", "serve" } }));
    EXPECT_EQ(tool.runs().size(), runs_before + 2);
    EXPECT_TRUE(tool.violations().empty());
}

TEST(TailscaleServe, NotConnected)
{
    struct Case {
        char const* name;
        Json control;
        bool tool;
    };
    Case const cases[] = {
        { "no tool", Json::object(), false },
        { "tailnet stopped",
            { { "status_json", { { "BackendState", "Stopped" }, { "Self", { { "DNSName", self_host + "." } } } } } },
            true },
        { "status not JSON", { { "status", { { "stdout", "not json" } } } }, true },
        { "status out of time", { { "status", { { "hang", true } } } }, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        StandInTailscale tool;
        tool.control(c.control);
        // Only the run that hangs waits for its limit.
        auto limits = test_limits();
        if (c.control.contains("status") && c.control["status"].value("hang", false))
            limits.status = 500ms;
        auto options = tool.options(limits);
        if (!c.tool)
            options.locate = [] { return std::optional<std::filesystem::path>(); };
        auto outcome = reach::publish_with_tailscale_serve(4321, {}, {}, options);
        EXPECT_EQ(described(outcome), (Json { { "app", false }, { "reason", "notConnected" } }));
        Json const expected = c.tool ? Json { { "app", false }, { "state", "off" } } : Json { { "state", "missing" } };
        EXPECT_EQ(reach::tailscale_state(options), expected);
    }
}

TEST(TailscaleServe, LoginAddressIsReportedOnceThenTheRunRunsOutOfTime)
{
    StandInTailscale tool;
    tool.control({ { "serve",
        { { "stdout", "To approve serve, visit:\n\n\t" + login + ").\n" }, { "stderr", "again: " + login + "\n" },
            { "hang_after_output", true } } } });
    // The short limit leaves the tool time to start and print on a busy machine under a sanitizer;
    // the longer one is far enough from it to tell which one ended the run.
    auto limits = test_limits();
    limits.serve = 8s;
    limits.serve_login = 10s;
    auto run = publish(tool, limits);
    EXPECT_EQ(described(run.outcome), (Json { { "reason", "https" }, { "url", login } }));
    EXPECT_EQ(run.reported, std::vector<std::string> { login });
    // Once an address was seen the longer limit counts, and the run ends within a poll of it.
    EXPECT_GE(run.took, limits.serve_login);
    EXPECT_LT(run.serve_took, limits.serve_login + 1500ms);
    EXPECT_TRUE(tool.serve().value("Web", Json::object()).empty());
}

TEST(TailscaleServe, SilenceRunsOutOfTime)
{
    StandInTailscale tool;
    tool.control({ { "serve", { { "hang", true } } } });
    auto limits = test_limits();
    limits.serve = 300ms;
    auto run = publish(tool, limits);
    EXPECT_EQ(described(run.outcome), (Json { { "reason", "https" }, { "url", nullptr } }));
    EXPECT_TRUE(run.reported.empty());
    // Not before the limit; after it within a poll, with room for a slow machine.
    EXPECT_GE(run.took, limits.serve);
    EXPECT_LT(run.serve_took, limits.serve + 1500ms);
}

TEST(TailscaleServe, StopEndsTheRunWithinAPoll)
{
    StandInTailscale tool;
    tool.control({ { "serve", { { "hang", true } } } });
    std::atomic<bool> stop { false };
    std::atomic<Clock::rep> stopped_at { 0 };
    std::thread stopper([&] {
        // Once the serve run has started.
        auto const deadline = Clock::now() + 60s;
        while (tool.runs().size() < 3 && Clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(100ms);
        stopped_at = Clock::now().time_since_epoch().count();
        stop = true;
    });
    // A shorter poll, so a slow machine's delays fit beside it in a bound that still tells a run
    // stopped at its next look from one that ran on.
    auto limits = test_limits();
    limits.serve_poll = 100ms;
    auto run = publish(tool, limits, [&] { return stop.load(); });
    auto const ended = Clock::now();
    stopper.join();
    EXPECT_EQ(described(run.outcome), (Json { { "reason", "stopped" } }));
    auto const after_stop = ended - Clock::time_point(Clock::duration(stopped_at.load()));
    EXPECT_LT(after_stop, limits.serve_poll + 1s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(after_stop).count() << " ms";
}

TEST(TailscaleServe, FailedRunsAreJudgedOnTheirOutput)
{
    struct Case {
        char const* name;
        Json serve;
        Json expected;
    };
    Case const cases[] = {
        { "HTTPS not enabled", { { "stderr", "Serve: HTTPS is Not Enabled for your tailnet.\n" }, { "exit_code", 1 } },
            { { "reason", "https" }, { "url", nullptr } } },
        { "certificates, with an address",
            { { "stdout", "https certificate pending, see " + login + "\n" }, { "exit_code", 1 } },
            { { "reason", "https" }, { "url", login } } },
        { "anything else", { { "stderr", "error: permission denied\n" }, { "exit_code", 1 } },
            { { "reason", "serve" } } },
        { "another status", { { "stdout", "https not enabled" }, { "exit_code", 137 } },
            { { "reason", "https" }, { "url", nullptr } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        StandInTailscale tool;
        tool.control({ { "serve", c.serve } });
        EXPECT_EQ(described(publish(tool).outcome), c.expected);
    }
}

// Warnings on standard error do not spoil the JSON of standard output, and a standard error
// larger than its pipe does not stall the tool.
TEST(TailscaleServe, StandardErrorNeitherSpoilsNorStalls)
{
    StandInTailscale tool;
    std::string const warning = "Warning: client version \"1.2\" != tailscaled server version \"1.3\"\n";
    tool.control({ { "status", { { "stderr", warning } } },
        { "serve_status", { { "stderr", warning }, { "stderr_repeat", 4000 } } },
        { "serve", { { "stderr", warning }, { "stderr_repeat", 4000 } } } });
    tool.set_serve({ { "Web",
        { { self_host + ":443", { { "Handlers", { { "/", { { "Proxy", "http://127.0.0.1:9" } } } } } } } } } });
    // A stalled run would wait for its limit: none does. The limits are far beyond what three runs
    // of a sanitized tool take on a busy machine.
    auto limits = test_limits();
    limits.status = limits.serve = 30s;
    EXPECT_EQ(reach::tailscale_state(tool.options(limits)), (Json { { "device", self_host }, { "state", "on" } }));
    auto run = publish(tool, limits);
    // The serve status was read: 443 is taken, so 8443.
    EXPECT_EQ(described(run.outcome), "published: https://" + self_host + ":8443");
    EXPECT_LT(run.took, limits.status);
}

}
