// Publication on the tailnet in the application's own wiring, on the stand-in home and with the
// stand-in `tailscale` first on PATH.
#include "local_home/lifecycle_app_fixture.h"
#include "reach/republisher.h"
#include "reach/stand_in_tailscale.h"

#include <algorithm>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Runs = std::vector<std::vector<std::string>>;

std::string const self = "parvel-dev.tail0000.ts.net";

// The event an installation step pushes in its plain form; the warn case adds a null reason, so it
// is compared with a literal instead.
Json step_event(char const* name, char const* state)
{
    return Json { { "state", state }, { "step", name } };
}

// The application with the stand-in tool found on PATH; republishers end before the states go.
struct ReachApp {
    // tool is declared before live, so it is built first and destroyed last; on_path runs once
    // both exist and before any test step.
    ReachApp() { tool.on_path(); }
    // The destructor's body runs before the members are destroyed, so pumping here lets every
    // republisher finish while live's states still exist; a wait that times out shows as a test
    // failure.
    ~ReachApp()
    {
        EXPECT_TRUE(live.pump_until([&] { return republishers() == 0; }));
    }
    // The number of workers running under the republisher's name on the fixture's platform.
    int republishers() { return live.platform.workers().running(reach::republisher_worker_name); }

    // Marks the record installed, then starts the home through the prefs page and waits until it
    // runs; a null answer means the command returned nothing. A failed assertion here ends only
    // this method.
    void start_home()
    {
        live.record_installed();
        EXPECT_TRUE(live.ok("prefs", "local_server_start").is_null());
        ASSERT_TRUE(live.wait_for_phase("running"));
    }
    // Searches the recorded starts from the newest back and reads name from the environment of the
    // latest server-mode start. It returns "" both when no such start exists and when the variable
    // was not set, which the turn-off check relies on.
    std::string home_env(std::string const& name)
    {
        auto const starts = live.home.events("start");
        for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
            if (it->value("mode", "") == "server")
                return (*it)["env"].value(name, "");
        }
        return "";
    }

    StandInTailscale tool;
    LifecycleApp live;
};

TEST(ReachApp, OnAndOffRecordTheAddressAndRestartTheHome)
{
    ReachApp r;
    r.start_home();
    auto const url = "https://" + self;
    // Turning on answers with the public address, then restarts the home, so the phase is awaited
    // again.
    EXPECT_EQ(r.live.ok("prefs", "local_server_reach", { { "on", true } }), (Json { { "ok", true }, { "url", url } }));
    ASSERT_TRUE(r.live.wait_for_phase("running"));
    // After publishing, the server list holds two entries.
    EXPECT_EQ(r.live.servers().size(), 2u);
    EXPECT_EQ(r.home_env("PARVEL_PUBLIC_URL"), url);
    auto status = r.live.ok("prefs", "local_server_status");
    EXPECT_EQ(status["publicUrl"], url);
    EXPECT_EQ(status["reach"], true);
    EXPECT_EQ(status["tailnetDown"], false);
    EXPECT_EQ(r.live.ok("prefs", "tailscale_status"), (Json { { "device", self }, { "state", "on" } }));

    // The tailnet goes down: the publication stays recorded, and once the tool has answered a
    // fresh status says so.
    auto const checks_done
        = [&] { return r.live.platform.workers().running(local_home::tailnet_check_worker_name) == 0; };
    // Earlier checks end first, so the pushes awaited below come from checks that see the tool's
    // new answer.
    ASSERT_TRUE(r.live.pump_until(checks_done));
    r.tool.control({ { "status_json", { { "BackendState", "Stopped" } } } });
    // The status read right away still carries the address, because a down tailnet does not clear
    // the recorded publication.
    status = r.live.ok("prefs", "local_server_status");
    EXPECT_EQ(status["publicUrl"], url);
    EXPECT_TRUE(r.live.pump_until([&] {
        auto const pushed = r.live.events("prefs", "local-server://status");
        return !pushed.empty() && pushed.back()["tailnetDown"] == true;
    }));
    ASSERT_TRUE(r.live.pump_until(checks_done));
    EXPECT_EQ(r.live.ok("prefs", "local_server_status")["tailnetDown"], true);
    ASSERT_TRUE(r.live.pump_until(checks_done));

    // An empty control returns the tool to its default answers, so the tailnet is up again before
    // the publication is turned off.
    r.tool.control(Json::object());
    auto const local = *r.live.record().url;
    // Turning off answers with the local address from the record.
    EXPECT_EQ(
        r.live.ok("prefs", "local_server_reach", { { "on", false } }), (Json { { "ok", true }, { "url", local } }));
    ASSERT_TRUE(r.live.wait_for_phase("running"));
    ASSERT_TRUE(r.live.pump_until(checks_done));
    // The last run of the tool withdraws the serve on port 443.
    EXPECT_EQ(r.tool.runs().back(), (std::vector<std::string> { "serve", "--https=443", "off" }));
    EXPECT_EQ(r.home_env("PARVEL_PUBLIC_URL"), "");
    status = r.live.ok("prefs", "local_server_status");
    EXPECT_EQ(status["publicUrl"], nullptr);
    EXPECT_EQ(status["reach"], false);
    EXPECT_FALSE(fs::exists(r.live.home.data_dir() / "public-url"));
    EXPECT_TRUE(r.tool.violations().empty());
}

// The page's stop reaches the change it asked to end.
TEST(ReachApp, StopEndsARunningChange)
{
    ReachApp r;
    r.start_home();
    // The tool's serve call hangs, so the reach change stays in progress until it is stopped.
    r.tool.control({ { "serve", { { "hang", true } } } });
    // A serve run is recognised by --bg as its second argument.
    auto const serving = [&] {
        auto const runs = r.tool.runs();
        return std::any_of(
            runs.begin(), runs.end(), [](auto const& run) { return run.size() > 1 && run[1] == "--bg"; });
    };
    // page_invoke returns without waiting; answer records when the command answers and with what.
    auto answer = r.live.platform.page_invoke("prefs", "local_server_reach", { { "on", true } });
    ASSERT_TRUE(r.live.pump_until(serving));
    EXPECT_TRUE(r.live.ok("prefs", "local_server_reach_stop").is_null());
    ASSERT_TRUE(r.live.pump_until([&] { return answer->done; }));
    // The interrupted change answers with ok false and reason stopped, and records no public
    // address.
    EXPECT_EQ(answer->value, (Json { { "ok", false }, { "problem", { { "reason", "stopped" } } } }));
    EXPECT_FALSE(r.live.record().public_url);
}

TEST(ReachApp, DiscoverListsThisHomeAndTailnetPeers)
{
    ReachApp r;
    Json status {
        { "BackendState", "Running" }, { "CurrentTailnet", { { "MagicDNSSuffix", "tail0000.ts.net." } } },
        { "Self", { { "DNSName", self + "." } } },
        { "Peer",
            { { "n1",
                  { { "DNSName", "Parvel-Studio.tail0000.ts.net." }, { "HostName", "Parvel-Studio" },
                      { "Online", true } } },
                { "n2", { { "DNSName", "laptop.tail0000.ts.net." }, { "HostName", "laptop" }, { "Online", true } } } } }
    };
    // Two peers are online, and the default tailnet status is replaced by this one.
    r.tool.control({ { "status_json", status } });
    // Before the home runs, discovery returns two tailnet addresses; one is the studio peer's name
    // in lower case, and the laptop peer is not among them.
    Json const tailnet = Json::array({ { { "server", "https://parvel.tail0000.ts.net" }, { "where", "tailnet" } },
        { { "server", "https://parvel-studio.tail0000.ts.net" }, { "where", "tailnet" } } });
    EXPECT_EQ(r.live.ok("welcome", "discover"), tailnet);

    r.start_home();
    // Once the home runs, an entry for its local address comes first, with where set to here,
    // ahead of the tailnet ones.
    auto found = r.live.ok("welcome", "discover");
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0], (Json { { "server", *r.live.record().url }, { "where", "here" } }));
    EXPECT_EQ(found[1], tailnet[0]);
}

// The installation's reach step waits for no running reach change: it ends "warn" at once.
TEST(ReachApp, InstallReachStepWhileAReachChangeRuns)
{
    ReachApp r;
    int asked = 0;
    // The real hook is wrapped so the test counts how often the step asks for a reach change.
    auto const real = r.live.services().hooks.change_local_reach;
    r.live.services().hooks.change_local_reach = [&](bool on) {
        ++asked;
        return real(on);
    };
    // Marks a reach change as already running.
    r.live.states.get<local_home::State>().reach_busy = true;
    EXPECT_TRUE(r.live.ok("welcome", "local_server_install", { { "choice", { { "reach", true } } } }).is_null());
    auto const steps = r.live.events("welcome", "local-server://step");
    // The last two step events show the reach step going active and then ending warn.
    ASSERT_GE(steps.size(), 2u);
    EXPECT_EQ(steps[steps.size() - 2], step_event("reach", "active"));
    EXPECT_EQ(steps.back(), (Json { { "reason", nullptr }, { "state", "warn" }, { "step", "reach" } }));
    // The step neither called the hook nor ran the tool, and it left the other change's flag set.
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(r.live.states.get<local_home::State>().reach_busy);
    EXPECT_TRUE(r.tool.runs().empty());
    ASSERT_TRUE(r.live.wait_for_phase("running"));

    // Free again, the step publishes and lets go of the flag.
    r.live.states.get<local_home::State>().reach_busy = false;
    EXPECT_TRUE(r.live.ok("welcome", "local_server_install", { { "choice", { { "reach", true } } } }).is_null());
    // With the flag clear, the step publishes through the hook once and ends done, and the flag is
    // clear again afterwards.
    EXPECT_EQ(r.live.events("welcome", "local-server://step").back(), step_event("reach", "done"));
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(r.live.states.get<local_home::State>().reach_busy);
    ASSERT_TRUE(r.live.wait_for_phase("running"));
}

TEST(ReachApp, EraseWithdrawsThePublication)
{
    ReachApp r;
    r.start_home();
    // Records a publication on port 8443 that proxies to the running home, with the address file
    // and the tool's serve config to match.
    auto state = r.live.record();
    state.public_url = "https://" + self + ":8443";
    state.reach_port = *r.live.states.get<backend::Backend>().running_home_port();
    r.live.save_record(state);
    std::ofstream(r.live.home.data_dir() / "public-url") << *state.public_url;
    r.tool.set_serve(
        { { "Web", { { self + ":8443", { { "Handlers", { { "/", { { "Proxy", *state.url } } } } } } } } } });

    EXPECT_TRUE(r.live.ok("prefs", "local_server_erase").is_string());
    // Erase runs the tool exactly once, withdrawing the serve on the port taken from the recorded
    // address.
    EXPECT_EQ(r.tool.runs(), (Runs { { "serve", "--https=8443", "off" } }));
    // No web handler is left, the address file is gone, and the record holds no public address.
    EXPECT_TRUE(r.tool.serve()["Web"].empty());
    EXPECT_FALSE(fs::exists(r.live.home.data_dir() / "public-url"));
    EXPECT_FALSE(r.live.record().public_url);
}

// A home that comes up on another port is published again: the republisher's run is not cut
// short, and it replaces the handler it made for the old port.
TEST(ReachApp, RestartOnAnotherPortRepublishes)
{
    ReachApp r;
    // The record says published on 443 for port 1 and the tool holds a handler for port 1, so the
    // home starting on its real port differs from both.
    auto state = r.live.record();
    state.installed = true;
    state.run = true;
    state.public_url = "https://" + self;
    state.reach_port = 1;
    r.live.save_record(state);
    r.tool.set_serve(
        { { "Web", { { self + ":443", { { "Handlers", { { "/", { { "Proxy", "http://127.0.0.1:1" } } } } } } } } } });
    // Each serve run takes half a second, so the republisher's run is still going while the home
    // settles.
    r.tool.control({ { "serve", { { "delay_ms", 500 } } } });

    EXPECT_TRUE(r.live.ok("prefs", "local_server_start").is_null());
    ASSERT_TRUE(r.live.wait_for_phase("running"));
    // At least three runs of the tool are awaited before the republisher's end is checked.
    ASSERT_TRUE(r.live.pump_until([&] { return r.tool.runs().size() >= 3; }));
    EXPECT_TRUE(r.live.pump_until([&] { return r.republishers() == 0; }));
    auto const port = *r.live.states.get<backend::Backend>().running_home_port();
    // The record now names the new port and keeps the address, and the 443 handler proxies to the
    // new port with no 8443 entry added.
    EXPECT_EQ(r.live.record().reach_port, port);
    EXPECT_EQ(r.live.record().public_url, "https://" + self);
    EXPECT_EQ(
        r.tool.serve()["Web"][self + ":443"]["Handlers"]["/"]["Proxy"], "http://127.0.0.1:" + std::to_string(port));
    EXPECT_FALSE(r.tool.serve()["Web"].contains(self + ":8443"));
}

}
