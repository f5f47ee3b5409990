// Publication on the tailnet from the preferences window, in real GTK windows on the test
// command's virtual screen, on the stand-in home with the stand-in `tailscale` first on PATH:
// the page's reach switch publishes and withdraws, and discover lists this home and its peers.
#include "backend/local_state.h"
#include "main/gtk_app.h"
#include "main/local_home_wiring.h"
#include "reach/stand_in_tailscale.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;
using namespace test_gtk;

namespace {

// The DNS name reported for this machine, without the trailing dot that the status JSON carries.
std::string const self = "parvel-dev.tail0000.ts.net";

// The reach switch as the page shows it, or null.
std::string const switch_state = "(() => { const s = document.getElementById('reach-switch'); "
                                 "return s ? { checked: s.checked, disabled: s.disabled } : null; })()";

}

TEST(PrefsWindow, ReachSwitchPublishesAndWithdrawsAndDiscoverFindsThePeers)
{
    // The test is skipped rather than failed when no DISPLAY is set.
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no display: run under xvfb-run";
    StandInTailscale tool;
    // The tool goes first on PATH, then control sets the status it answers with: a running
    // tailnet, this machine as Self, and one online peer.
    tool.on_path();
    tool.control({ { "status_json",
        { { "BackendState", "Running" }, { "CurrentTailnet", { { "MagicDNSSuffix", "tail0000.ts.net." } } },
            { "Self", { { "DNSName", self + "." } } },
            { "Peer",
                { { "n1",
                    { { "DNSName", "parvel-studio.tail0000.ts.net." }, { "HostName", "parvel-studio" },
                        { "Online", true } } } } } } } });
    // A 30 ms poll interval makes the start limits check often while the test waits for the home's
    // phase.
    GtkApp app({
        .application_id = "com.lumaq.parvel.prefsreachtest",
        .settings = [](app::LiveSettings& settings) { settings.start_limits.poll_interval = 30ms; },
    });
    auto& home = app.home;
    fs::create_directories(home.data_dir() / "home");
    fs::create_directories(home.config_dir());
    // Marking the local server as installed and set to run leads the app to start the home, which
    // `settled` waits for.
    std::ofstream(home.config_dir() / "local-server.json") << R"({"installed": true, "run": true})";
    auto record = [&] { return backend::load_local_state(home.config_dir(), home.data_dir()); };
    auto settled = [&] { return app.settled_on("running"); };
    // usable(c) matches a switch that exists, is enabled and has `checked` equal to c. A null
    // value, meaning no switch, never matches.
    auto usable = [](bool checked) {
        return [checked](Json const& a) {
            return a["value"].is_object() && a["value"]["disabled"] == false && a["value"]["checked"] == checked;
        };
    };
    auto answered = [](Json const& a) { return a["ok"] == true; };

    EXPECT_EQ(app.run([&] {
        ASSERT_TRUE(wait_until(settled)) << "the home did not start: " << app.phase();
        auto shown = app.on_main([&] { return app::show_shell_window(*app.handle, "prefs"); });
        ASSERT_FALSE(shown.is_error()) << "the preferences window did not open";
        ASSERT_TRUE(app.page_ready("prefs"));

        // On, from the switch of the reach section.
        app.send("prefs", "document.getElementById('nav-reach').click()");
        // Waits up to 30 seconds for the reach section to show an enabled, unchecked switch before
        // clicking it.
        ASSERT_TRUE(app.eval_until("prefs", switch_state, usable(false), 30s)) << "no usable reach switch";
        app.send("prefs", "document.getElementById('reach-switch').click()");
        // The publication is checked in the saved local state, not only on the page.
        ASSERT_TRUE(wait_until([&] { return record().public_url.has_value(); })) << "nothing was published";
        ASSERT_TRUE(app.eval_until("prefs", switch_state, usable(true))) << "the switch does not show the publication";
        // Publishing restarts the home, so the status query waits until it is running again.
        ASSERT_TRUE(wait_until(settled)) << "the home did not start again after publishing";
        auto status = app.eval_until("prefs", invoke("local_server_status"), answered, 30s);
        ASSERT_TRUE(status);
        EXPECT_EQ((*status)["value"]["publicUrl"], "https://" + self) << *status;
        EXPECT_EQ((*status)["value"]["tailnetDown"], false) << *status;
        auto web = tool.serve()["Web"];
        // The tool's serve configuration has to proxy "/" on port 443 of this machine's name to
        // the home's own URL.
        EXPECT_EQ(web[self + ":443"]["Handlers"]["/"]["Proxy"], *record().url) << "not served to the home: " << web;

        // Off, from the same switch.
        app.send("prefs", "document.getElementById('reach-switch').click()");
        ASSERT_TRUE(wait_until([&] { return !record().public_url.has_value(); }))
            << "the publication was not withdrawn";
        ASSERT_TRUE(app.eval_until("prefs", switch_state, usable(false))) << "the switch still shows the publication";
        EXPECT_TRUE(tool.serve()["Web"].empty()) << "still served: " << tool.serve();
        // Withdrawing also removes the public-url file from the data folder.
        EXPECT_FALSE(fs::exists(home.data_dir() / "public-url"));
        ASSERT_TRUE(wait_until(settled)) << "the home did not start again after withdrawing";

        auto found = app.eval_until("prefs", invoke("discover"), answered, 30s);
        ASSERT_TRUE(found);
        // The expected order is fixed: the local home first, marked "here", then the two tailnet
        // servers.
        Json const expected = Json::array({ { { "server", *record().url }, { "where", "here" } },
            { { "server", "https://parvel.tail0000.ts.net" }, { "where", "tailnet" } },
            { { "server", "https://parvel-studio.tail0000.ts.net" }, { "where", "tailnet" } } });
        EXPECT_EQ((*found)["value"], expected);
    }),
        0);
    // Neither the home nor the tool may report violations once the run is over.
    EXPECT_TRUE(home.violations().empty());
    EXPECT_TRUE(tool.violations().empty());
}
