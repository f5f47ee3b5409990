/*
 * Drives the reach commands end to end, mostly through the fixture's page bridge and sometimes by
 * calling `reach::change_local_reach`, `withdraw_publication` and `spawn_republisher` directly.
 * The `tool` object's control section decides how each `tailscale` run behaves. Each case sets
 * that control section before acting, then checks several outcomes together: the answer, the state
 * read by `record()`, the public-url file, and the tool's runs and serve configuration. `connects`
 * counts restarts of the home, so it shows whether a change got as far as restarting. Cases that
 * start background work pump the headless platform until a condition holds, instead of sleeping
 * for a fixed time.
 */
#include "reach/reach_change.h"
#include "reach/reach_fixture.h"
#include "reach/republisher.h"

#include <stdexcept>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Runs = std::vector<std::vector<std::string>>;

// The device name the tool reports for this computer; every expected https address and serve key
// below is built from it.
std::string const self = "parvel-dev.tail0000.ts.net";
std::vector<std::string> const status_run = { "status", "--json" };
std::vector<std::string> const serve_status_run = { "serve", "status", "--json" };

Json web_entry(std::uint16_t port, std::string const& target)
{
    return Json { { self + ":" + std::to_string(port), { { "Handlers", { { "/", { { "Proxy", target } } } } } } } };
}

using ReachChange = ReachFixture;

TEST_F(ReachChange, OnPublishesRecordsAndRestartsOffWithdraws)
{
    // With nothing served yet, turning on publishes on the default https port, proxies to the
    // recorded local port 4321, saves the address in the record and the public-url file, and
    // restarts the home once.
    EXPECT_EQ(ok("local_server_reach", { { "on", true } }), (Json { { "ok", true }, { "url", "https://" + self } }));
    EXPECT_EQ(record().public_url, "https://" + self);
    EXPECT_EQ(record().reach_port, 4321);
    EXPECT_EQ(read_file(public_url_file()), "https://" + self);
    EXPECT_EQ(connects, 1);
    // The page sees exactly these two stages, in this order, on a successful change.
    EXPECT_EQ(reach_events(), (std::vector<Json> { { { "stage", "sharing" } }, { { "stage", "restarting" } } }));
    EXPECT_EQ(tool.serve()["Web"], web_entry(443, "http://127.0.0.1:4321"));
    // The busy flag does not outlive the change.
    EXPECT_FALSE(busy.reach_busy);

    EXPECT_EQ(
        ok("local_server_reach", { { "on", false } }), (Json { { "ok", true }, { "url", "http://127.0.0.1:4321" } }));
    // Withdrawing takes the port from the recorded address, which is 443 here because the address
    // has no port, and turns that https port off.
    EXPECT_EQ(tool.runs().back(), (std::vector<std::string> { "serve", "--https=443", "off" }));
    EXPECT_FALSE(record().public_url);
    EXPECT_FALSE(record().reach_port);
    EXPECT_FALSE(fs::exists(public_url_file()));
    EXPECT_EQ(connects, 2);
    EXPECT_TRUE(tool.serve()["Web"].empty());

    // Nothing published: no tool, still recorded and restarted.
    auto const runs = tool.runs().size();
    EXPECT_EQ(
        ok("local_server_reach", { { "on", false } }), (Json { { "ok", true }, { "url", "http://127.0.0.1:4321" } }));
    EXPECT_EQ(tool.runs().size(), runs);
    // Every change restarts the home once, even one that publishes nothing, so the count reaches
    // 3.
    EXPECT_EQ(connects, 3);
    EXPECT_TRUE(tool.violations().empty());
}

TEST_F(ReachChange, OnNeedsARunningHome)
{
    // A home that isn't running is refused with reason `start` before any tool run or page event.
    phase = "stopped";
    EXPECT_EQ(ok("local_server_reach", { { "on", true } }),
        (Json { { "ok", false }, { "problem", { { "reason", "start" } } } }));
    EXPECT_TRUE(tool.runs().empty());
    EXPECT_TRUE(reach_events().empty());
}

TEST_F(ReachChange, StopRequestEndsTheServeRun)
{
    // `hang` keeps the serve run from ending, so only the stop request can finish the change.
    tool.control({ { "serve", { { "hang", true } } } });
    stop = true; // left from before: the change clears it
    // Invoked without waiting for the answer, so the test can raise `stop` while the change is
    // still working on the pool.
    auto answer = platform.page_invoke("prefs", "local_server_reach", { { "on", true } });
    // Waits for the third run to start, so stop is raised while the tool is busy rather than
    // before the change begins.
    EXPECT_TRUE(platform.pump_until([&] { return tool.runs().size() == 3; }));
    stop = true;
    EXPECT_TRUE(platform.pump_until([&] { return answer->done; }));
    // A stopped change answers `stopped`, records no address and never restarts the home.
    EXPECT_EQ(answer->value, (Json { { "ok", false }, { "problem", { { "reason", "stopped" } } } }));
    EXPECT_FALSE(record().public_url);
    EXPECT_EQ(connects, 0);
}

TEST_F(ReachChange, ApprovalAddressGoesToThePage)
{
    std::string const login = "https://login.tailscale.com/a/approve1";
    // The tool prints the approval address and exits with failure; that address must reach both
    // the answer and the page event.
    tool.control({ { "serve", { { "stdout", "visit " + login + "\n" }, { "exit_code", 1 } } } });
    EXPECT_EQ(ok("local_server_reach", { { "on", true } }),
        (Json { { "ok", false }, { "problem", { { "reason", "https" }, { "url", login } } } }));
    EXPECT_EQ(reach_events(),
        (std::vector<Json> { { { "stage", "sharing" } }, { { "stage", "approve" }, { "url", login } } }));
}

// A withdrawal that fails (non-zero exit, out of time, no tool) keeps the publication recorded.
TEST_F(ReachChange, FailedWithdrawalKeepsThePublication)
{
    struct Case {
        char const* name;
        Json control;
        bool tool_found;
        // Only the hanging tool meets its limit; the limit leaves the stand-in time to record
        // its run first even on a slow machine under a sanitizer.
        std::chrono::milliseconds off_limit = reach::TailscaleLimits {}.off;
    };
    // `refused` and `out of time` each start one run that fails. `no tool` makes `locate` find
    // nothing, so no run starts.
    Case const cases[] = {
        { "refused", { { "serve_off", { { "stderr", "error: access denied\n" }, { "exit_code", 1 } } } }, true },
        { "out of time", { { "serve_off", { { "hang", true } } } }, true, std::chrono::seconds(5) },
        { "no tool", Json::object(), false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a publication on 8443, so the off run targets a non-default port
        // and the whole record can be compared afterwards.
        auto published = record();
        published.public_url = "https://" + self + ":8443";
        published.reach_port = 4321;
        save(published);
        write_file(public_url_file(), *published.public_url);
        tool.control(c.control);
        auto options = tool.options(limits);
        options.limits.off = c.off_limit;
        if (!c.tool_found)
            options.locate = [] { return std::optional<fs::path>(); };
        auto const runs = tool.runs().size();
        // Called directly rather than through the page, so each case can use its own options.
        // Every failure kind gives the same answer, with reason `serve`.
        EXPECT_EQ(reach::change_local_reach(home, false, options),
            (Json { { "ok", false }, { "problem", { { "reason", "serve" } } } }));
        EXPECT_EQ(tool.runs().size(), runs + (c.tool_found ? 1 : 0));
        // The record, the file and the restart count all stay as they were before the failed
        // withdrawal.
        EXPECT_EQ(record(), published);
        EXPECT_EQ(read_file(public_url_file()), *published.public_url);
        EXPECT_EQ(connects, 0);
    }
}

TEST_F(ReachChange, UnsavedRecordTakesThePublicationBack)
{
    // The serve run lasts 1.5 s, which is the window in which the record is broken below.
    tool.control({ { "serve", { { "delay_ms", 1500 } } } });
    Json answer;
    // Runs on its own thread because the call blocks until the tool runs finish, and the test has
    // to act while it is blocked.
    std::thread change([&] { answer = reach::change_local_reach(home, true, tool.options(limits)); });
    // While `serve` runs, the record becomes unwritable (a folder where the file goes).
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls for the third run with a 10 s cap, so a change that never reaches it fails the checks
    // instead of hanging the test.
    while (tool.runs().size() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The file is removed first so a folder can be created in its place; the entry inside keeps
    // that folder from being empty.
    fs::remove(config_dir() / "local-server.json");
    fs::create_directories(config_dir() / "local-server.json" / "blocked");
    change.join();
    // When the record cannot be saved, the change withdraws what it just published: the file is
    // gone, 443 is turned off and the home is not restarted.
    EXPECT_EQ(answer, (Json { { "ok", false }, { "problem", { { "reason", "serve" } } } }));
    EXPECT_FALSE(fs::exists(public_url_file()));
    EXPECT_EQ(tool.runs().back(), (std::vector<std::string> { "serve", "--https=443", "off" }));
    EXPECT_TRUE(tool.serve()["Web"].empty());
    EXPECT_EQ(connects, 0);
}

TEST_F(ReachChange, WithdrawPublication)
{
    // With nothing recorded, withdrawing starts no run at all.
    reach::withdraw_publication(home, tool.options(limits));
    EXPECT_TRUE(tool.runs().empty());

    auto published = record();
    published.public_url = "https://" + self + ":8443";
    save(published);
    write_file(public_url_file(), *published.public_url);
    // A TCP entry for 8443 sits beside the web entry; the single `off` on that port must still
    // clear the Web section.
    tool.set_serve({ { "Web", web_entry(8443, "http://127.0.0.1:4321") }, { "TCP", { { "8443", Json::object() } } } });
    reach::withdraw_publication(home, tool.options(limits));
    // Exactly one run: the port comes from the recorded address, 8443, with no status query
    // beforehand.
    EXPECT_EQ(tool.runs(), (Runs { { "serve", "--https=8443", "off" } }));
    EXPECT_FALSE(fs::exists(public_url_file()));
    EXPECT_TRUE(tool.serve()["Web"].empty());
}

TEST_F(ReachChange, Republish)
{
    struct Case {
        char const* name;
        std::optional<std::string> public_url;
        std::optional<std::uint16_t> reach_port;
        Json serve_before;
        std::optional<std::string> public_url_after;
        Json web_after;
    };
    // Port 4000 is the old local port and 5000 the new one given to the republisher. A handler
    // still pointing at 4000 counts as this home's own and is replaced on the same https port. A
    // recorded address on another host is moved to this device on 443.
    Case const cases[] = {
        { "own handler replaced on 443", "https://" + self, 4000,
            { { "Web", web_entry(443, "http://127.0.0.1:4000") } }, "https://" + self,
            web_entry(443, "http://127.0.0.1:5000") },
        { "own handler replaced on 8443", "https://" + self + ":8443", 4000,
            { { "Web", web_entry(8443, "http://127.0.0.1:4000") } }, "https://" + self + ":8443",
            web_entry(8443, "http://127.0.0.1:5000") },
        { "the address follows", "https://old-name.tail0000.ts.net", 4000, Json::object(), "https://" + self,
            web_entry(443, "http://127.0.0.1:5000") },
        { "withdrawn meanwhile", std::nullopt, std::nullopt, Json::object(), std::nullopt, nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto recorded = record();
        recorded.public_url = c.public_url;
        recorded.reach_port = c.reach_port;
        save(recorded);
        if (c.public_url)
            write_file(public_url_file(), *c.public_url);
        else
            fs::remove(public_url_file());
        tool.set_serve(c.serve_before);
        // The run takes longer than a poll: a stop check that said stop at once would end it.
        tool.control({ { "serve", { { "delay_ms", 300 } } } });
        auto const runs = tool.runs().size();
        // The stop check never says stop, so each case runs to the end; the worker count returning
        // to 0 marks completion.
        reach::spawn_republisher(
            home, 5000, [] { return false; }, tool.options(limits));
        EXPECT_TRUE(
            platform.pump_until([&] { return platform.workers().running(reach::republisher_worker_name) == 0; }));
        EXPECT_EQ(record().public_url, c.public_url_after);
        // The port moves to 5000 only when something was published; a withdrawn record keeps no
        // port.
        EXPECT_EQ(record().reach_port, c.public_url ? std::optional<std::uint16_t>(5000) : std::nullopt);
        if (c.public_url_after) {
            EXPECT_EQ(read_file(public_url_file()), *c.public_url_after);
        }
        // A null `web_after` means nothing should be republished, which is checked as no new runs.
        if (c.web_after.is_null()) {
            EXPECT_EQ(tool.runs().size(), runs);
        } else {
            EXPECT_EQ(tool.serve()["Web"], c.web_after);
        }
    }
}

TEST_F(ReachChange, RepublisherStopsWhenAskedAndRecordsNothing)
{
    auto recorded = record();
    recorded.public_url = "https://" + self;
    recorded.reach_port = 4000;
    save(recorded);
    // The serve run hangs, so the republisher can only end through its stop check.
    tool.control({ { "serve", { { "hang", true } } } });
    std::atomic<bool> quitting { false };
    reach::spawn_republisher(
        home, 5000, [&] { return quitting.load(); }, tool.options(limits));
    EXPECT_TRUE(platform.pump_until([&] { return tool.runs().size() == 3; }));
    // Stop is asked once the third run is under way; the record must keep port 4000 rather than
    // take 5000.
    quitting = true;
    EXPECT_TRUE(platform.pump_until([&] { return platform.workers().running(reach::republisher_worker_name) == 0; }));
    EXPECT_EQ(record(), recorded);
}

TEST_F(ReachChange, TailscaleStatusAndDiscover)
{
    // With the default control section, status reports this device and state `on`.
    EXPECT_EQ(ok("tailscale_status"), (Json { { "device", self }, { "state", "on" } }));
    Json status { { "BackendState", "Running" }, { "CurrentTailnet", { { "MagicDNSSuffix", "tail0000.ts.net" } } },
        { "Self", { { "DNSName", self + "." } } },
        { "Peer",
            { { "n1",
                { { "DNSName", "parvel-studio.tail0000.ts.net." }, { "HostName", "parvel-studio" },
                    { "Online", true } } } } } };
    // Replaces the tool's status output with a running tailnet that holds one online peer.
    tool.control({ { "status_json", status } });
    // `discover` lists the home's local address first, then the home address built from the
    // tailnet suffix, then the peer.
    EXPECT_EQ(ok("discover"),
        (Json::array({ { { "server", "http://127.0.0.1:4321" }, { "where", "here" } },
            { { "server", "https://parvel.tail0000.ts.net" }, { "where", "tailnet" } },
            { { "server", "https://parvel-studio.tail0000.ts.net" }, { "where", "tailnet" } } })));
    // Once the home is stopped and status fails, neither the local address nor any tailnet entry
    // is listed.
    phase = "stopped";
    tool.control({ { "status", { { "exit_code", 1 }, { "stdout", "" } } } });
    EXPECT_EQ(ok("discover"), Json::array());
    EXPECT_EQ(ok("tailscale_status"), (Json { { "app", false }, { "state", "off" } }));
    // Removing the program makes `locate` find nothing, which status reports as `missing`.
    fs::remove(tool.program());
    EXPECT_EQ(ok("tailscale_status"), (Json { { "state", "missing" } }));
}

// The tailnet query's task that breaks gives no tailnet entries; this home is still listed.
TEST_F(ReachChange, DiscoverListsThisHomeWhenTheTailnetQueryBreaks)
{
    auto options = tool.options(limits);
    // `locate` throws instead of returning nothing, so the tailnet query's task fails outright.
    options.locate = []() -> std::optional<fs::path> { throw std::runtime_error("the tool cannot be looked for"); };
    commands::CommandBodies bodies;
    reach::add_reach_commands(bodies, home, options);
    // Replacing the dispatcher is enough here, because the fixture's command handler reaches
    // commands through `dispatcher`. The bodies built with the throwing `locate` therefore take
    // effect without a new handler.
    dispatcher.emplace(commands::build_command_table(
                           commands::testing::with_every_body(std::move(bodies)), platform::is_app_local_url),
        busy, commands::platform_blocking_runner(platform));
    // Only the local address is listed, and the broken query does not make the call itself fail.
    EXPECT_EQ(ok("discover"), (Json::array({ { { "server", "http://127.0.0.1:4321" }, { "where", "here" } } })));
    phase = "stopped";
    EXPECT_EQ(ok("discover"), Json::array());
}

}
