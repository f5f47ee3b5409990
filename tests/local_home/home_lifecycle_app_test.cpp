#include "backend/server_list.h"
#include "backend/startup_target.h"
#include "local_home/home_lifecycle.h"
#include "local_home/lifecycle_app_fixture.h"
#include "main/live_address.h"
#include "main/run_events.h"
#include "main/setup.h"
#include "support/test_files.h"

#include <signal.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <sstream>

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

TEST(LocalHomeLifecycle, TimedHoldEndsADayLaterAndStartsTheHomeAgain)
{
    LifecycleApp live;
    live.record_installed();
    EXPECT_TRUE(live.ok("prefs", "local_server_start").is_null());
    ASSERT_TRUE(live.wait_for_phase("running"));
    ASSERT_EQ(live.servers().size(), 1u);

    // 5000 minutes is held for one day only.
    EXPECT_TRUE(live.ok("prefs", "local_server_stop", { { "forget", false }, { "minutes", 5000 } }).is_null());
    EXPECT_EQ(live.phase(), "stopped");
    EXPECT_FALSE(live.states.get<backend::Backend>().running_home_port());
    auto const held_until = LifecycleApp::start_ms + 86'400'000;
    auto state = live.record();
    EXPECT_TRUE(state.held);
    EXPECT_EQ(state.held_until, held_until);
    EXPECT_TRUE(state.run);
    // The timer reads the wall clock every ten seconds until then.
    ASSERT_TRUE(live.pump_until([&] { return live.clock.sleeps().size() == 1; }));
    EXPECT_EQ(live.clock.sleeps()[0], 10s);
    EXPECT_EQ(live.servers().size(), 1u);
    // The live window does not keep showing a home that is gone.
    std::string const starting_page = "parvel-app://localhost/starting.html";
    ASSERT_TRUE(live.platform.has_window("live"));
    EXPECT_TRUE(live.pump_until([&] { return live.platform.window("live")->url == starting_page; }));

    // A day later the hold ends and the home starts again.
    live.clock.pass(24h - 1ms);
    EXPECT_TRUE(live.record().held);
    EXPECT_EQ(live.hold_timers(), 1u);
    live.clock.pass(1ms);
    ASSERT_TRUE(live.pump_until([&] { return live.hold_timers() == 0u; }));
    ASSERT_TRUE(live.wait_for_phase("running"));
    // The stand-in's record of its start may land just after the phase changes.
    EXPECT_TRUE(live.pump_until([&] { return live.servers().size() == 2u; })) << live.servers().size();
    state = live.record();
    EXPECT_FALSE(state.held);
    EXPECT_EQ(state.held_until, std::nullopt);
    // and the live window shows it again.
    EXPECT_TRUE(live.pump_until([&] { return live.platform.window("live")->url.starts_with(*state.url); }))
        << live.platform.window("live")->url;

    // A hold without minutes has no end and no timer; forgetting clears run and the hold.
    auto const sleeps = live.clock.sleeps().size();
    EXPECT_TRUE(live.ok("prefs", "local_server_stop", { { "forget", false } }).is_null());
    state = live.record();
    EXPECT_TRUE(state.held);
    EXPECT_EQ(state.held_until, std::nullopt);
    EXPECT_EQ(live.hold_timers(), 0u);
    EXPECT_TRUE(live.ok("prefs", "local_server_stop", { { "forget", true }, { "minutes", 3 } }).is_null());
    state = live.record();
    EXPECT_FALSE(state.run);
    EXPECT_FALSE(state.held);
    EXPECT_EQ(state.held_until, std::nullopt);
    EXPECT_EQ(live.hold_timers(), 0u);
    EXPECT_EQ(live.clock.sleeps().size(), sleeps);
    for (auto const& violation : live.home.violations())
        ADD_FAILURE() << violation;
}

TEST(LocalHomeLifecycle, StaleHoldTimerDoesNothing)
{
    LifecycleApp live;
    live.record_installed();
    EXPECT_TRUE(live.ok("prefs", "local_server_stop", { { "forget", false }, { "minutes", 10 } }).is_null());
    auto const first_end = LifecycleApp::start_ms + 600'000;
    EXPECT_EQ(live.record().held_until, first_end);

    // Started and held again before the first hold's end.
    EXPECT_TRUE(live.ok("prefs", "local_server_start").is_null());
    ASSERT_TRUE(live.wait_for_phase("running"));
    EXPECT_FALSE(live.record().held);
    EXPECT_TRUE(live.ok("prefs", "local_server_stop", { { "forget", false }, { "minutes", 20 } }).is_null());
    auto const second_end = LifecycleApp::start_ms + 1'200'000;
    ASSERT_TRUE(live.pump_until([&] { return live.clock.sleeps().size() == 2; }));

    // The first timer wakes to a hold it did not make.
    live.clock.pass_to(first_end);
    ASSERT_TRUE(live.pump_until([&] { return live.hold_timers() == 1u; }));
    auto state = live.record();
    EXPECT_TRUE(state.held);
    EXPECT_EQ(state.held_until, second_end);
    EXPECT_EQ(live.phase(), "stopped");
    EXPECT_EQ(live.servers().size(), 1u);

    // The second one ends its own hold.
    live.clock.pass_to(second_end);
    ASSERT_TRUE(live.pump_until([&] { return live.hold_timers() == 0u; }));
    ASSERT_TRUE(live.wait_for_phase("running"));
    // The stand-in's record of its start may land after the home answers on a busy machine.
    EXPECT_TRUE(live.pump_until([&] { return live.servers().size() == 2; }));
    EXPECT_FALSE(live.record().held);
}

TEST(LocalHomeLifecycle, StartNeedsAnInstalledServer)
{
    LifecycleApp live;
    EXPECT_EQ(live.failure("prefs", "local_server_start"), "这台电脑上还没有设置服务");
    EXPECT_FALSE(fs::exists(live.home.config_dir() / "local-server.json"));
    EXPECT_TRUE(live.servers().empty());
    EXPECT_EQ(live.phase(), "off");
}

TEST(LocalHomeStatus, KeysInByteOrderUrlOnlyWhileRunningTailnetOnlyWhenPublished)
{
    // Made before the application: its last tailnet check may still run while it shuts down.
    std::atomic<int> tailscale_runs { 0 };
    std::atomic<bool> tailnet_on { true };
    LifecycleApp live;
    live.services().hooks.tailscale_state = [&] {
        ++tailscale_runs;
        return Json { { "state", tailnet_on ? "on" : "off" } };
    };

    auto status = live.ok("prefs", "local_server_status");
    std::vector<std::string> keys;
    for (auto it = status.begin(); it != status.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys,
        (std::vector<std::string> { "awake", "backTo", "backups", "bundled", "claim", "dir", "eraseTo", "erased",
            "failure", "held", "heldUntil", "installed", "localOrigin", "owner", "phase", "publicUrl", "reach", "run",
            "sequence", "serving", "systemName", "tailnetDown", "url", "usage", "version" }));
    EXPECT_EQ(status["installed"], "none");
    EXPECT_EQ(status["owner"], false);
    EXPECT_EQ(status["eraseTo"], nullptr);
    EXPECT_EQ(status["phase"], "off");
    EXPECT_EQ(status["bundled"], true);
    EXPECT_EQ(status["dir"], live.home.data_dir().string());
    EXPECT_EQ(status["reach"], false);
    EXPECT_EQ(status["tailnetDown"], false);
    EXPECT_EQ(status["backups"],
        (Json { { "copyTo", nullptr }, { "files", Json::array() }, { "nightly", true }, { "problem", nullptr } }));
    EXPECT_EQ(status["version"], live.context.version_text());
    EXPECT_EQ(tailscale_runs, 0);

    live.record_installed();
    EXPECT_TRUE(live.ok("prefs", "local_server_start").is_null());
    ASSERT_TRUE(live.wait_for_phase("running"));
    auto const url = live.record().url;
    ASSERT_TRUE(url);
    // The status event of "running" carries the same object.
    auto pushed = live.events("prefs", "local-server://status").back();
    EXPECT_EQ(pushed["url"], *url);
    status = live.ok("prefs", "local_server_status");
    EXPECT_EQ(status["url"], *url);
    EXPECT_EQ(status["localOrigin"], *url);
    EXPECT_EQ(status["installed"], "app");
    EXPECT_EQ(status["eraseTo"],
        (live.home.data_dir() / ("erased-" + std::to_string(LifecycleApp::start_ms / 1000))).string());
    EXPECT_EQ(tailscale_runs, 0);

    // Backups newest first; other files ignored.
    auto backups = live.home.data_dir() / "backups";
    fs::create_directories(backups);
    for (auto const* name : { "parvel-1.tar.gz", "parvel-2.tar.gz", "parvel-x.zip" })
        std::ofstream(backups / name) << "x";
    auto const now = fs::file_time_type::clock::now();
    fs::last_write_time(backups / "parvel-1.tar.gz", now - 1h);
    fs::last_write_time(backups / "parvel-2.tar.gz", now - 2h);
    auto files = live.ok("prefs", "local_server_status")["backups"]["files"];
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]["path"], (backups / "parvel-1.tar.gz").string());
    EXPECT_EQ(files[1]["path"], (backups / "parvel-2.tar.gz").string());
    EXPECT_GT(files[0]["at"].get<std::uint64_t>(), files[1]["at"].get<std::uint64_t>());

    EXPECT_EQ(status["failure"], nullptr);
    // Every status made later carries a greater number, answers and events alike.
    auto const first = live.ok("prefs", "local_server_status")["sequence"].get<std::uint64_t>();
    app::set_local_home_phase(live.app, "running");
    auto const pushed_later = live.events("prefs", "local-server://status").back()["sequence"].get<std::uint64_t>();
    EXPECT_GT(pushed_later, first);
    EXPECT_GT(live.ok("prefs", "local_server_status")["sequence"].get<std::uint64_t>(), pushed_later);

    // A failing home keeps its last address in the record, not in the status.
    app::set_local_home_phase(live.app, "failing");
    EXPECT_EQ(live.ok("prefs", "local_server_status")["url"], nullptr);
    EXPECT_EQ(live.record().url, url);
    EXPECT_EQ(live.ok("prefs", "local_server_status")["localOrigin"], *url) << "pages still tell the saved home apart";
    // The start's error text goes with the phase "failing" only.
    app::set_local_home_failing(live.app, "后端已退出（退出码 3），详见日志");
    EXPECT_EQ(live.ok("prefs", "local_server_status")["failure"], "后端已退出（退出码 3），详见日志");
    EXPECT_EQ(live.events("prefs", "local-server://status").back()["failure"], "后端已退出（退出码 3），详见日志");
    app::set_local_home_phase(live.app, "starting");
    EXPECT_EQ(live.ok("prefs", "local_server_status")["failure"], nullptr);
    app::set_local_home_phase(live.app, "failing");
    EXPECT_EQ(live.ok("prefs", "local_server_status")["failure"], nullptr)
        << "a failure without text keeps no older one";

    // Published: the tailnet is asked on a thread of its own, and the status says what was
    // last known; a changed answer comes as a fresh status.
    auto state = live.record();
    state.public_url = "https://parvel.tail1234.ts.net";
    live.save_record(state);
    status = live.ok("prefs", "local_server_status");
    EXPECT_EQ(status["reach"], true);
    EXPECT_EQ(status["tailnetDown"], false);
    ASSERT_TRUE(
        live.pump_until([&] { return live.platform.workers().running(local_home::tailnet_check_worker_name) == 0; }));
    EXPECT_EQ(tailscale_runs.load(), 1);
    tailnet_on = false;
    EXPECT_EQ(live.ok("prefs", "local_server_status")["tailnetDown"], false);
    EXPECT_TRUE(live.pump_until([&] {
        auto const pushed = live.events("prefs", "local-server://status");
        return !pushed.empty() && pushed.back()["tailnetDown"] == true;
    }));
    ASSERT_TRUE(
        live.pump_until([&] { return live.platform.workers().running(local_home::tailnet_check_worker_name) == 0; }));
    EXPECT_EQ(live.ok("prefs", "local_server_status")["tailnetDown"], true);
}

TEST(LocalHomeErase, MovesTheHomeKeyAndPortAndAnswersTheFolder)
{
    LifecycleApp live;
    live.record_installed();
    EXPECT_TRUE(live.ok("prefs", "local_server_start").is_null());
    ASSERT_TRUE(live.wait_for_phase("running"));
    ASSERT_TRUE(live.pump_until([&] { return live.platform.has_window("live"); }));
    auto const pid = live.servers().at(0);
    auto const data = live.home.data_dir();
    auto const key = read_file(data / "owner-key");
    auto const port_file = read_file(data / "backend.port");
    auto const url = *live.record().url;
    live.platform.destroy_window("welcome").release_value();

    auto const erased = data / ("erased-" + std::to_string(LifecycleApp::start_ms / 1000));
    EXPECT_EQ(live.ok("prefs", "local_server_erase"), erased.string());
    EXPECT_TRUE(fs::is_directory(erased / "home"));
    EXPECT_EQ(read_file(erased / "owner-key"), key);
    EXPECT_EQ(read_file(erased / "backend.port"), port_file);
    for (auto const* name : { "home", "owner-key", "backend.port" })
        EXPECT_FALSE(fs::exists(data / name)) << name;

    backend::LocalState fresh;
    fresh.erased = erased.string();
    EXPECT_EQ(live.record(), fresh);
    auto list = backend::load_server_list(live.home.config_dir());
    EXPECT_EQ(std::find(list.servers.begin(), list.servers.end(), url), list.servers.end());
    EXPECT_EQ(list.current, std::nullopt);
    EXPECT_EQ(live.states.get<app::LiveAddress>().get_live_address(), "");
    EXPECT_FALSE(live.platform.has_window("live"));
    EXPECT_TRUE(live.pump_until([&] { return !process_alive(pid); }));
    EXPECT_EQ(live.phase(), "off");
    ASSERT_TRUE(live.platform.has_window("welcome"));
    EXPECT_EQ(live.ok("welcome", "welcome_mode_take"), "owner");
    auto status = live.ok("prefs", "local_server_status");
    EXPECT_EQ(status["erased"], erased.string());
    EXPECT_EQ(status["installed"], "none");

    // A second erase in the same second gets a folder of its own and leaves the first one's key.
    std::ofstream(data / "owner-key") << std::string(64, 'b');
    auto const second = erased.string() + "-2";
    EXPECT_EQ(live.ok("prefs", "local_server_erase"), second);
    EXPECT_EQ(read_file(erased / "owner-key"), key);
    EXPECT_EQ(read_file(fs::path(second) / "owner-key"), std::string(64, 'b'));
    EXPECT_FALSE(fs::exists(fs::path(second) / "home"));
    // The record keeps naming the folder that holds the erased home, and an erase with nothing
    // to move makes no folder.
    EXPECT_EQ(live.record().erased, erased.string());
    EXPECT_EQ(live.ok("prefs", "local_server_erase"), erased.string());
    EXPECT_FALSE(fs::exists(erased.string() + "-3"));
    EXPECT_EQ(live.record().erased, erased.string());
}

// Any of the addresses that open this computer's home may be saved: the erase forgets them all,
// and only them.
TEST(LocalHomeErase, ForgetsEverySavedAddressOfTheHome)
{
    LifecycleApp live;
    live.record_installed();
    EXPECT_TRUE(live.ok("prefs", "local_server_start").is_null());
    ASSERT_TRUE(live.wait_for_phase("running"));
    auto const port = std::to_string(*live.states.get<backend::Backend>().running_home_port());
    auto const other_port = std::to_string(std::stoi(port) == 65535 ? 1 : std::stoi(port) + 1);
    auto record = live.record();
    record.public_url = "https://home.example-tailnet.ts.net";
    live.save_record(record);
    std::vector<std::string> const kept { "https://elsewhere.example.com", "http://localhost:" + other_port };
    for (auto const& address : { "http://localhost:" + port, kept[0], "http://[::1]:" + port, *record.public_url,
             kept[1], "http://localhost:" + port }) {
        EXPECT_TRUE(live.ok("prefs", "server_choose", { { "server", address } }).is_null()) << address;
    }
    ASSERT_EQ(backend::load_server_list(live.home.config_dir()).current, "http://localhost:" + port);

    live.ok("prefs", "local_server_erase");
    auto const list = backend::load_server_list(live.home.config_dir());
    EXPECT_EQ(list.servers, kept);
    EXPECT_EQ(list.current, std::nullopt);
}

TEST(LocalHomeErase, AFolderThatCannotBeMadeLeavesTheHomeAsItWas)
{
    LifecycleApp live;
    live.record_installed();
    EXPECT_TRUE(live.ok("prefs", "local_server_start").is_null());
    ASSERT_TRUE(live.wait_for_phase("running"));
    auto const data = live.home.data_dir();
    auto const key = read_file(data / "owner-key");
    // Every name the erase may take is taken.
    auto const base = data / ("erased-" + std::to_string(LifecycleApp::start_ms / 1000));
    std::ofstream(base.string()) << "";
    for (int n = 2; n <= 1000; ++n)
        std::ofstream(base.string() + "-" + std::to_string(n)) << "";

    live.failure("prefs", "local_server_erase");
    EXPECT_TRUE(fs::is_directory(data / "home"));
    EXPECT_EQ(read_file(data / "owner-key"), key);
    auto const state = live.record();
    EXPECT_TRUE(state.installed);
    EXPECT_TRUE(state.run);
    EXPECT_EQ(state.erased, std::nullopt);
    // The home that ran runs again, and the phase says so only once it does.
    ASSERT_TRUE(live.pump_until([&] { return live.servers().size() == 2; }));
    ASSERT_TRUE(live.wait_for_phase("running"));
    EXPECT_TRUE(live.states.get<backend::Backend>().running_home_port());
    auto const phases = live.phases();
    auto const stopped = std::find(phases.begin(), phases.end(), "stopped");
    ASSERT_NE(stopped, phases.end());
    EXPECT_NE(std::find(stopped, phases.end(), "running"), phases.end());
}

// The erase has moved the home aside when a record cannot be saved (a full disk, a read-only
// settings folder; here a folder holds the record's place): the home goes back, its records stay
// as they were, and a start brings up that same home.
TEST(LocalHomeErase, ARecordThatCannotBeSavedPutsTheHomeBack)
{
    struct Case {
        char const* name;
        std::string record;
        bool running;
    };
    Case const cases[] = {
        { "saved homes, home running", "servers.json", true },
        { "saved homes, home stopped", "servers.json", false },
        { "local server's record, home running", std::string(backend::local_state_file_name), true },
        { "local server's record, home stopped", std::string(backend::local_state_file_name), false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        LifecycleApp live;
        live.record_installed();
        EXPECT_TRUE(live.ok("prefs", "local_server_start").is_null());
        ASSERT_TRUE(live.wait_for_phase("running"));
        if (!c.running) {
            EXPECT_TRUE(live.ok("prefs", "local_server_stop", { { "forget", false } }).is_null());
        }
        auto const data = live.home.data_dir();
        auto const config = live.home.config_dir();
        auto const key = read_file(data / "owner-key");
        auto const instance = read_file(data / "home/.parvel/home-instance-id");
        ASSERT_FALSE(instance.empty());
        auto const recorded = live.record();
        ASSERT_TRUE(recorded.url);
        // This home saved under another loopback name too, as the current one, among other homes.
        auto const other_name = "http://localhost:" + recorded.url->substr(recorded.url->rfind(':') + 1);
        ASSERT_FALSE(backend::update_server_list(config, [&](backend::ServerList& list) -> Result<backend::Change> {
            list.servers.insert(list.servers.begin(), "https://elsewhere.example.com");
            list.servers.push_back(other_name);
            list.current = other_name;
            return backend::Change::Save;
        }).is_error());
        auto const listed = backend::load_server_list(config);
        ASSERT_NE(std::find(listed.servers.begin(), listed.servers.end(), *recorded.url), listed.servers.end());

        // Once the erase has read the records and stopped the home, a folder takes the record's
        // place; it goes again before anything starts the home.
        auto const target = config / c.record;
        auto const aside = config / "aside";
        auto const mend = [target, aside] {
            std::error_code ignored;
            if (fs::exists(aside, ignored)) {
                fs::remove_all(target, ignored);
                fs::rename(aside, target, ignored);
            }
        };
        auto& hooks = live.services().hooks;
        auto& starter = live.services().starter;
        auto const withdraw = hooks.withdraw_publication;
        auto const start = starter;
        hooks.withdraw_publication = [withdraw, target, aside] {
            withdraw();
            fs::rename(target, aside);
            fs::create_directories(target / "in-the-way");
        };
        starter = [start, mend](local_home::Services& services, local_home::StartRequest request) {
            mend();
            start(services, request);
        };
        EXPECT_EQ(live.failure("prefs", "local_server_erase"), "无法保存设置文件");
        hooks.withdraw_publication = withdraw;
        starter = start;
        mend();

        EXPECT_EQ(read_file(data / "owner-key"), key);
        EXPECT_EQ(read_file(data / "home/.parvel/home-instance-id"), instance);
        for (auto const& entry : fs::directory_iterator(data))
            EXPECT_FALSE(entry.path().filename().string().starts_with("erased-")) << entry.path();
        EXPECT_EQ(backend::load_server_list(config), listed);
        if (c.running) {
            // The home that ran runs again, and the phase says so only once it does.
            ASSERT_TRUE(live.pump_until([&] { return live.servers().size() == 2; }));
            ASSERT_TRUE(live.wait_for_phase("running"));
            auto const phases = live.phases();
            auto const stopped = std::find(phases.rbegin(), phases.rend(), "stopped");
            ASSERT_NE(stopped, phases.rend());
            EXPECT_NE(std::find(phases.rbegin(), stopped, "running"), stopped);
        } else {
            EXPECT_EQ(live.record(), recorded);
            EXPECT_EQ(live.phase(), "stopped");
            EXPECT_EQ(live.servers().size(), 1u);
            EXPECT_TRUE(live.ok("prefs", "local_server_start").is_null());
            ASSERT_TRUE(live.pump_until([&] { return live.servers().size() == 2; }));
            ASSERT_TRUE(live.wait_for_phase("running"));
        }
        // The home that came up is the one that was there.
        EXPECT_TRUE(live.states.get<backend::Backend>().running_home_port());
        EXPECT_EQ(read_file(data / "owner-key"), key);
        EXPECT_EQ(read_file(data / "home/.parvel/home-instance-id"), instance);
        auto const state = live.record();
        EXPECT_TRUE(state.installed);
        EXPECT_TRUE(state.run);
        EXPECT_EQ(state.erased, std::nullopt);
    }
}

TEST(LocalHomeErase, RefusedWhileAnInstallationOrAConnectFlowRuns)
{
    LifecycleApp live;
    live.record_installed();
    fs::create_directories(live.home.data_dir() / "home");
    live.states.get<local_home::State>().install_busy = true;
    EXPECT_EQ(live.failure("prefs", "local_server_erase"), "正在设置");
    live.states.get<local_home::State>().install_busy = false;
    {
        std::lock_guard connecting(live.states.get<local_home::State>().connection_gate);
        EXPECT_EQ(live.failure("prefs", "local_server_erase"), "正在设置");
    }
    EXPECT_TRUE(fs::is_directory(live.home.data_dir() / "home"));
    EXPECT_TRUE(live.record().installed);
    EXPECT_EQ(live.phase(), "off");
}

TEST(LocalHomeErase, ConnectFlowAskedForMeanwhileStartsNoHome)
{
    LifecycleApp live;
    live.record_installed();
    EXPECT_TRUE(live.ok("prefs", "local_server_start").is_null());
    ASSERT_TRUE(live.wait_for_phase("running"));
    auto const data = live.home.data_dir();
    auto const first_instance = read_file(data / "home/.parvel/home-instance-id");
    ASSERT_FALSE(first_instance.empty());

    // The end of a hold (or a restart) asks for the connect flow as soon as erase has the gate:
    // the folders are what the erase asks for first once it holds it.
    auto& services = live.services();
    auto const app_dirs = services.app_dirs;
    std::atomic<bool> armed { true };
    services.app_dirs = [&, app_dirs] {
        if (armed.exchange(false))
            local_home::request_start(services, live.states.get<local_home::State>().start_request());
        return app_dirs();
    };
    auto const erased = live.ok("prefs", "local_server_erase").get<std::string>();

    // Once it has the gate, the connect flow finds the home erased and starts none.
    ASSERT_TRUE(
        live.pump_until([&] { return live.platform.workers().running(local_home::connect_worker_name) == 0; }, 60s));
    // Put back only now: the connect flow reads the folders too.
    services.app_dirs = app_dirs;
    EXPECT_EQ(live.phase(), "off");
    auto const phases = live.phases();
    EXPECT_EQ(std::count(phases.begin(), phases.end(), "starting"), 1);
    EXPECT_EQ(live.servers().size(), 1u);
    EXPECT_FALSE(fs::exists(data / "home"));
    backend::LocalState fresh;
    fresh.erased = erased;
    EXPECT_EQ(live.record(), fresh);
    EXPECT_EQ(read_file(fs::path(erased) / "home/.parvel/home-instance-id"), first_instance);
    EXPECT_EQ(live.ok("welcome", "welcome_mode_take"), "owner");
    EXPECT_FALSE(live.platform.has_window("live"));
}

namespace {

// The ways a person asks for the local home to start, each from where the application offers it.
enum class Starter {
    Start, // 启动 in the preferences
    Restart, // 重新启动 in the preferences
    MenuConnect, // the menu's 连接本机后端
    ChooseThisHome, // this computer's home in the saved list
};

void ask_to_start(LifecycleApp& live, Starter starter)
{
    switch (starter) {
    case Starter::Start:
        EXPECT_TRUE(live.ok("prefs", "local_server_start").is_null());
        break;
    case Starter::Restart:
        EXPECT_TRUE(live.ok("prefs", "local_server_restart").is_null());
        break;
    case Starter::MenuConnect:
        live.platform.fire_menu("connect");
        break;
    case Starter::ChooseThisHome: {
        auto const url = live.record().url;
        ASSERT_TRUE(url);
        EXPECT_TRUE(live.ok("prefs", "server_choose", { { "server", *url } }).is_null());
        break;
    }
    }
}

// Waits, as long as a person would, for a home to run that the live window shows.
void expect_home_runs(LifecycleApp& live, std::size_t starts)
{
    ASSERT_TRUE(live.pump_until([&] { return live.phase() == "running"; }, 20s)) << live.phase();
    ASSERT_TRUE(live.wait_for_phase("running"));
    EXPECT_TRUE(live.pump_until([&] { return live.servers().size() == starts; })) << live.servers().size();
    auto const port = live.states.get<backend::Backend>().running_home_port();
    ASSERT_TRUE(port);
    auto const origin = "http://127.0.0.1:" + std::to_string(*port);
    EXPECT_EQ(live.record().url, origin);
    EXPECT_TRUE(live.pump_until([&] { return live.platform.window("live")->url.starts_with(origin); }))
        << live.platform.window("live")->url;
}

}

// The later request wins: a start asked for after a stop or during a hold runs the home whatever
// the stop recorded. A home that runs is not held, so every start ends a recorded hold, at once and
// in the status too, and the next launch starts the home again; only 启动 marks the home to run.
TEST(LocalHomeLifecycle, StartsAskedForAfterAStopRunTheHome)
{
    Json const forget { { "forget", true } };
    Json const hour_hold { { "forget", false }, { "minutes", 60 } };
    struct Case {
        char const* name;
        Json stop;
        Starter starter;
        bool run; // the record afterwards
        bool held;
    };
    Case const cases[] = {
        { "restart after stop and forget", forget, Starter::Restart, false, false },
        { "restart during a one-hour hold", hour_hold, Starter::Restart, true, false },
        { "menu connect after stop and forget", forget, Starter::MenuConnect, false, false },
        { "menu connect during a one-hour hold", hour_hold, Starter::MenuConnect, true, false },
        { "choosing this home after stop and forget", forget, Starter::ChooseThisHome, false, false },
        { "choosing this home during a one-hour hold", hour_hold, Starter::ChooseThisHome, true, false },
        { "start after stop and forget", forget, Starter::Start, true, false },
        { "start during a one-hour hold", hour_hold, Starter::Start, true, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        LifecycleApp live;
        live.record_installed();
        EXPECT_TRUE(live.ok("prefs", "local_server_start").is_null());
        ASSERT_TRUE(live.wait_for_phase("running"));
        EXPECT_TRUE(live.ok("prefs", "local_server_stop", c.stop).is_null());
        ASSERT_EQ(live.phase(), "stopped");

        ask_to_start(live, c.starter);
        expect_home_runs(live, 2);
        auto const state = live.record();
        EXPECT_EQ(state.run, c.run);
        EXPECT_EQ(state.held, c.held);
        EXPECT_EQ(state.held_until, std::nullopt);
        EXPECT_TRUE(state.installed);
        auto const status = live.ok("prefs", "local_server_status");
        EXPECT_EQ(status["held"], false);
        EXPECT_TRUE(status["heldUntil"].is_null());
        // The status the start told the windows says so too.
        auto const told = live.events("prefs", "local-server://status");
        ASSERT_FALSE(told.empty());
        EXPECT_EQ(told.back()["phase"], "running");
        EXPECT_EQ(told.back()["held"], false);
        // Quit and launched again within the hour, the application starts the home it ran.
        auto const next_launch = backend::startup_target(
            backend::load_server_list(live.home.config_dir()), state, live.clock.now() + 60'000);
        EXPECT_EQ(next_launch.kind == backend::StartPage::Kind::Local, c.run);
    }
}

// A restart during a timed hold runs the home and ends the hold; the hold's timer then finds
// nothing to end and leaves that home running. A restart that fails leaves the hold as it was.
TEST(LocalHomeLifecycle, AHoldEndingWhileTheHomeRunsLeavesItRunning)
{
    LifecycleApp live;
    live.record_installed();
    EXPECT_TRUE(live.ok("prefs", "local_server_start").is_null());
    ASSERT_TRUE(live.wait_for_phase("running"));
    EXPECT_TRUE(live.ok("prefs", "local_server_stop", { { "forget", false }, { "minutes", 1 } }).is_null());
    auto const held_until = LifecycleApp::start_ms + 60'000;
    ASSERT_TRUE(live.pump_until([&] { return live.clock.sleeps().size() == 1; }));

    // The first restart fails: the home stays held until the same time.
    live.home.write_control({ { "server", { { "exit_code", 1 } } } });
    EXPECT_TRUE(live.ok("prefs", "local_server_restart").is_null());
    ASSERT_TRUE(live.pump_until([&] { return live.servers().size() == 2u && live.phase() == "failing"; }, 60s));
    ASSERT_TRUE(
        live.pump_until([&] { return live.platform.workers().running(local_home::connect_worker_name) == 0; }, 60s));
    EXPECT_TRUE(live.record().held);
    EXPECT_EQ(live.record().held_until, held_until);

    live.home.write_control(Json::object());
    EXPECT_TRUE(live.ok("prefs", "local_server_restart").is_null());
    expect_home_runs(live, 3);
    auto const restarted = live.servers().back();
    EXPECT_FALSE(live.record().held);
    EXPECT_EQ(live.record().held_until, std::nullopt);

    // The timer ends the hold on this thread; a start it asks for runs on a connect worker.
    live.clock.pass_to(held_until);
    ASSERT_EQ(live.hold_timers(), 0u);
    ASSERT_TRUE(
        live.pump_until([&] { return live.platform.workers().running(local_home::connect_worker_name) == 0; }, 60s));
    auto const state = live.record();
    EXPECT_FALSE(state.held);
    EXPECT_EQ(state.held_until, std::nullopt);
    EXPECT_TRUE(state.run);
    EXPECT_EQ(live.servers().size(), 3u);
    EXPECT_EQ(live.servers().back(), restarted);
    EXPECT_TRUE(process_alive(restarted));
    EXPECT_EQ(live.phase(), "running");
}

// A hold recorded when the application starts: one that has ended lets start-up run the home and
// is then over; one still ahead keeps the home off until its end, when the home starts as after a
// timed stop in the same run, unless the person started, stopped or erased it meanwhile.
TEST(LocalHomeLifecycle, AHoldRecordedAtStartUpEndsAtItsTime)
{
    enum class Meanwhile { Nothing, Start, Stop, Erase };
    struct Case {
        char const* name;
        std::int64_t ends_in_ms; // from the launch
        Meanwhile meanwhile;
        std::size_t servers; // started in all
        char const* phase; // at the end
    };
    Case const cases[] = {
        { "ended before the launch", -1000, Meanwhile::Nothing, 1, "running" },
        { "ends ten minutes after the launch", 600'000, Meanwhile::Nothing, 1, "running" },
        { "started by the person meanwhile", 600'000, Meanwhile::Start, 1, "running" },
        { "held again without an end meanwhile", 600'000, Meanwhile::Stop, 0, "stopped" },
        { "erased meanwhile", 600'000, Meanwhile::Erase, 0, "off" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        LifecycleApp live;
        auto const held_until
            = static_cast<std::uint64_t>(static_cast<std::int64_t>(LifecycleApp::start_ms) + c.ends_in_ms);
        live.record_hold(held_until);

        ASSERT_FALSE(app::setup_app(live.app).is_error());
        if (c.ends_in_ms < 0) {
            ASSERT_TRUE(live.wait_for_phase("running"));
            EXPECT_EQ(live.hold_timers(), 0u);
        } else {
            ASSERT_TRUE(live.pump_until([&] { return live.clock.sleeps().size() == 1; }));
            EXPECT_EQ(live.clock.sleeps()[0], std::min(std::chrono::milliseconds(c.ends_in_ms), 10'000ms));
            EXPECT_TRUE(live.platform.has_window("welcome"));
            EXPECT_TRUE(live.record().held);
            switch (c.meanwhile) {
            case Meanwhile::Nothing:
                break;
            case Meanwhile::Start:
                EXPECT_TRUE(live.ok("prefs", "local_server_start").is_null());
                ASSERT_TRUE(live.wait_for_phase("running"));
                break;
            case Meanwhile::Stop:
                EXPECT_TRUE(live.ok("prefs", "local_server_stop", { { "forget", false } }).is_null());
                break;
            case Meanwhile::Erase:
                live.ok("prefs", "local_server_erase");
                break;
            }
            EXPECT_TRUE(live.servers().size() <= c.servers);
            live.clock.pass_to(held_until);
            ASSERT_TRUE(live.pump_until([&] { return live.hold_timers() == 0u; }));
            ASSERT_TRUE(live.pump_until(
                [&] { return live.platform.workers().running(local_home::connect_worker_name) == 0; }, 60s));
            ASSERT_TRUE(live.wait_for_phase(c.phase)) << live.phase();
        }
        EXPECT_TRUE(live.pump_until([&] { return live.servers().size() == c.servers; })) << live.servers().size();
        auto const state = live.record();
        EXPECT_EQ(state.held, c.meanwhile == Meanwhile::Stop);
        EXPECT_EQ(state.held_until, std::nullopt);
        if (std::string(c.phase) == "running") {
            auto const status = live.ok("prefs", "local_server_status");
            EXPECT_EQ(status["held"], false);
            EXPECT_TRUE(status["heldUntil"].is_null());
        }
    }
}

// The end of a timed hold is a time on the wall clock, which the timers' own clock does not follow:
// it stops while the computer sleeps and ignores a clock that is set. A wall clock that passed the
// end meanwhile ends the hold within ten seconds of the timers' clock; one set back keeps the hold
// until the wall clock reaches its end.
TEST(LocalHomeLifecycle, ATimedHoldEndsByTheWallClock)
{
    enum class Armed { ByAStop, AtStartUp };
    struct Case {
        char const* name;
        Armed armed;
        std::int64_t wall_moves_ms; // five seconds into the hold
    };
    Case const cases[] = {
        { "slept through the end of a stop's hold", Armed::ByAStop, 2 * 3'600'000 },
        { "slept through the end of a hold recorded at start-up", Armed::AtStartUp, 2 * 3'600'000 },
        { "the clock set forward past the end", Armed::ByAStop, 3'600'000 },
        { "the clock set back", Armed::ByAStop, -2 * 3'600'000 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        LifecycleApp live;
        auto const held_until = LifecycleApp::start_ms + 3'600'000;
        std::size_t servers = 0;
        if (c.armed == Armed::ByAStop) {
            live.record_installed();
            EXPECT_TRUE(live.ok("prefs", "local_server_start").is_null());
            expect_home_runs(live, 1);
            EXPECT_TRUE(live.ok("prefs", "local_server_stop", { { "forget", false }, { "minutes", 60 } }).is_null());
            servers = 1;
        } else {
            live.record_hold(held_until);
            ASSERT_FALSE(app::setup_app(live.app).is_error());
        }
        ASSERT_EQ(live.record().held_until, held_until);
        ASSERT_TRUE(live.pump_until([&] { return live.hold_timers() == 1u; }));
        auto const still_held = [&] {
            EXPECT_TRUE(live.record().held);
            EXPECT_EQ(live.record().held_until, held_until);
            EXPECT_EQ(live.hold_timers(), 1u);
            EXPECT_NE(live.phase(), "running");
            EXPECT_EQ(live.servers().size(), servers);
        };

        live.clock.pass(5s);
        live.clock.set_wall(static_cast<std::uint64_t>(static_cast<std::int64_t>(live.clock.now()) + c.wall_moves_ms));
        live.clock.pass(10s);
        if (c.wall_moves_ms < 0) {
            // The timers' clock reaches the hour, the wall clock does not.
            live.clock.pass(1h);
            still_held();
            live.clock.pass_to(held_until - 1);
            still_held();
            live.clock.pass(1ms);
        }
        ASSERT_TRUE(live.pump_until([&] { return live.hold_timers() == 0u; }));
        ASSERT_TRUE(live.wait_for_phase("running")) << live.phase();
        EXPECT_TRUE(live.pump_until([&] { return live.servers().size() == servers + 1; })) << live.servers().size();
        EXPECT_FALSE(live.record().held);
        EXPECT_EQ(live.record().held_until, std::nullopt);
    }
}

// A hold recorded with an end as far ahead as the record allows is kept, however the end compares
// with the largest time a timer takes.
TEST(LocalHomeLifecycle, AHoldAsFarAheadAsTheRecordAllowsIsKept)
{
    std::uint64_t const ends[] = {
        LifecycleApp::start_ms + 50ull * 86'400'000, // past the 2^32 ms of a main-loop timer
        (std::uint64_t { 1 } << 63) + LifecycleApp::start_ms, // 2^63 ms ahead: past a signed count of them
        std::numeric_limits<std::uint64_t>::max(),
    };
    for (auto const held_until : ends) {
        SCOPED_TRACE(held_until);
        LifecycleApp live;
        live.record_hold(held_until);

        ASSERT_FALSE(app::setup_app(live.app).is_error());
        ASSERT_TRUE(live.pump_until([&] { return live.hold_timers() == 1u; }));
        live.clock.pass(1min);
        live.platform.pump();
        EXPECT_EQ(live.hold_timers(), 1u);
        EXPECT_TRUE(live.record().held);
        EXPECT_EQ(live.record().held_until, held_until);
        EXPECT_NE(live.phase(), "running");
        EXPECT_TRUE(live.servers().empty());
        EXPECT_EQ(live.platform.workers().running(local_home::connect_worker_name), 0);
    }
}

// Whoever sees the phase "running" finds the home: choosing this computer's home the moment the
// phase is told shows that home, and starts no second one.
TEST(LocalHomeLifecycle, ChoosingThisHomeTheMomentItRunsStartsItOnce)
{
    std::atomic<bool> chose { false };
    std::shared_ptr<platform::HeadlessPlatform::PageAnswer> answer;
    LifecycleApp live;
    live.record_installed();
    auto& hooks = live.services().hooks;
    auto const tell = hooks.phase_changed;
    // The connect flow tells the phase and waits while the person, on the main thread, chooses.
    hooks.phase_changed = [&live, &chose, &answer, tell](std::string const& phase) {
        tell(phase);
        if (phase != "running" || live.platform.is_main_thread() || chose.exchange(true))
            return;
        auto const url = live.record().url;
        ASSERT_TRUE(url);
        auto chosen = live.platform.post_to_main_and_wait(
            [&] {
                answer = live.platform.page_invoke("prefs", "server_choose", { { "server", *url } });
            },
            30s);
        EXPECT_FALSE(chosen.is_error());
    };
    EXPECT_TRUE(live.ok("prefs", "local_server_start").is_null());
    ASSERT_TRUE(live.pump_until([&] { return chose && answer && answer->done; }, 60s));
    EXPECT_TRUE(answer->ok) << answer->value;
    ASSERT_TRUE(
        live.pump_until([&] { return live.platform.workers().running(local_home::connect_worker_name) == 0; }, 60s));
    ASSERT_TRUE(live.wait_for_phase("running"));
    hooks.phase_changed = tell;

    EXPECT_EQ(live.servers().size(), 1u);
    auto const phases = live.phases();
    EXPECT_EQ(std::count(phases.begin(), phases.end(), "starting"), 1);
    auto const port = live.states.get<backend::Backend>().running_home_port();
    ASSERT_TRUE(port);
    auto const origin = "http://127.0.0.1:" + std::to_string(*port);
    EXPECT_TRUE(live.pump_until([&] { return live.platform.window("live")->url.starts_with(origin); }))
        << live.platform.window("live")->url;
}

// The menu's connect makes the home folder and starts a home on a profile that has none.
TEST(LocalHomeLifecycle, MenuConnectStartsAHomeOnAProfileWithoutOne)
{
    for (bool const erased : { false, true }) {
        SCOPED_TRACE(erased ? "erased" : "never installed");
        LifecycleApp live;
        if (erased) {
            live.record_installed();
            EXPECT_TRUE(live.ok("prefs", "local_server_start").is_null());
            ASSERT_TRUE(live.wait_for_phase("running"));
            live.ok("prefs", "local_server_erase");
            ASSERT_EQ(live.phase(), "off");
        }
        ASSERT_FALSE(fs::exists(live.home.data_dir() / "home"));
        ASSERT_FALSE(live.record().installed);

        live.platform.fire_menu("connect");
        expect_home_runs(live, erased ? 2 : 1);
        EXPECT_TRUE(fs::is_directory(live.home.data_dir() / "home"));
        EXPECT_TRUE(live.record().installed);
    }
}

TEST(LocalHomeLifecycle, AStopEndsAStartUnderWayOrWaitingForTheGate)
{
    struct Case {
        char const* name;
        Starter starter;
        Json stop;
        bool waiting; // the start waits for the gate when the stop comes
        bool run;
        bool held;
    };
    Case const cases[] = {
        { "stop for good while starting", Starter::Start, { { "forget", true } }, false, false, false },
        { "hold while starting", Starter::Start, { { "forget", false } }, false, true, true },
        { "one-hour hold while starting", Starter::Start, { { "forget", false }, { "minutes", 60 } }, false, true,
            true },
        { "stop for good while waiting", Starter::Start, { { "forget", true } }, true, false, false },
        { "one-hour hold while waiting", Starter::Start, { { "forget", false }, { "minutes", 60 } }, true, true, true },
        { "stop for good while a restart starts", Starter::Restart, { { "forget", true } }, false, false, false },
        { "hold while the menu's connect waits", Starter::MenuConnect, { { "forget", false } }, true, true, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        LifecycleApp live;
        live.record_installed();
        // Well inside the readiness limit: left alone, the start would end with a running home.
        live.home.write_control({ { "server", { { "start_delay_ms", 3000 } } } });
        std::unique_lock<std::mutex> gate;
        if (c.waiting)
            gate = std::unique_lock(live.states.get<local_home::State>().connection_gate, std::try_to_lock);
        ask_to_start(live, c.starter);
        if (!c.waiting) {
            ASSERT_TRUE(live.pump_until([&] { return live.servers().size() == 1; }));
        }
        EXPECT_TRUE(live.ok("prefs", "local_server_stop", c.stop).is_null());
        if (gate.owns_lock())
            gate.unlock();

        ASSERT_TRUE(live.pump_until(
            [&] { return live.platform.workers().running(local_home::connect_worker_name) == 0; }, 60s));
        EXPECT_EQ(live.servers().size(), c.waiting ? 0u : 1u);
        for (auto const pid : live.servers())
            EXPECT_FALSE(process_alive(pid));
        EXPECT_EQ(live.phase(), "stopped");
        auto const phases = live.phases();
        EXPECT_EQ(std::count(phases.begin(), phases.end(), "running"), 0);
        EXPECT_EQ(std::count(phases.begin(), phases.end(), "failing"), 0);
        EXPECT_FALSE(live.states.get<backend::Backend>().running_home_port());
        EXPECT_FALSE(live.platform.has_window("live"));
        auto const state = live.record();
        EXPECT_EQ(state.run, c.run);
        EXPECT_EQ(state.held, c.held);
        EXPECT_EQ(state.url, std::nullopt);
    }
}

// Quitting is the last stop: the exit returns only once the work that starts the local home has
// ended, and nothing that work would still tell reaches the windows.
TEST(LocalHomeLifecycle, QuittingEndsEveryStartUnderWayAndTellsNothingMore)
{
    struct Case {
        char const* name;
        std::function<void(LifecycleApp&)> start;
    };
    Case const cases[] = {
        { "an installation",
            [](LifecycleApp& live) {
                live.platform.page_invoke("welcome", "local_server_install", { { "choice", { { "reach", false } } } });
            } },
        { "a restart",
            [](LifecycleApp& live) {
                live.record_installed();
                ask_to_start(live, Starter::Restart);
            } },
        { "the menu's connect",
            [](LifecycleApp& live) {
                live.record_installed();
                ask_to_start(live, Starter::MenuConnect);
            } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        LifecycleApp live;
        // Left alone, the home would come up long after the quit.
        live.home.write_control({ { "server", { { "start_delay_ms", 60000 } } } });
        c.start(live);
        ASSERT_TRUE(live.pump_until([&] { return live.servers().size() == 1; }));
        auto const told = live.events("welcome", "local-server://status").size();
        auto const steps = live.events("welcome", "local-server://step").size();

        app::handle_run_event(live.app, platform::RunEvent { .kind = platform::RunEvent::Kind::Exit });
        EXPECT_EQ(live.platform.blocking_pool().running(), 0u);
        EXPECT_EQ(live.platform.workers().running(local_home::connect_worker_name), 0);
        EXPECT_TRUE(live.pump_until([&] { return !process_alive(live.servers()[0]); }));
        EXPECT_EQ(live.events("welcome", "local-server://status").size(), told) << live.phase();
        EXPECT_EQ(live.events("welcome", "local-server://step").size(), steps);
        EXPECT_FALSE(live.states.get<backend::Backend>().running_home_port());
    }
}
