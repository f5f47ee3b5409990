/*
 * Drives local_server_install through LifecycleApp. Each test checks the step events sent to the
 * welcome window, the stored owner record, the first-run marker and how many home servers were
 * launched. Cases cover owner cleaning and reinstalling over existing data, each reach outcome,
 * and cancelling before and after the home starts. They also cover a missing runtime, and a failed
 * first start that leaves the installation to be run again.
 */
#include "local_home/home_install.h"
#include "local_home/lifecycle_app_fixture.h"
#include "main/setup.h"
#include "support/test_files.h"

#include <signal.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

std::string repeat(std::string const& piece, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

Json step(char const* name, char const* state)
{
    return Json { { "state", state }, { "step", name } };
}

// The events every install that gets its home started sends first, in this order.
std::vector<Json> const steps_to_start_done = {
    step("database", "active"),
    step("database", "done"),
    step("start", "active"),
    step("start", "done"),
};

std::vector<Json> with(std::vector<Json> steps, std::vector<Json> const& more)
{
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
}

}

TEST(LocalHomeInstall, ReportsEveryStepAndKeepsTheCleanedOwner)
{
    LifecycleApp live;
    // Whitespace and a control character surround 100 copies of one character. The stored owner is
    // 80 copies, so cleaning strips the surroundings and caps the name at 80 characters. The line
    // break inside the email is removed as well.
    auto const name = " \t\x07" + repeat("家", 100) + " \n";
    EXPECT_TRUE(live.ok("welcome", "local_server_install",
                        { { "choice", { { "name", name }, { "email", "ow\nner@example.com" }, { "reach", false } } } })
                    .is_null());
    EXPECT_EQ(live.events("welcome", "local-server://step"),
        with(steps_to_start_done, { step("account", "done"), step("computer", "done") }));
    ASSERT_TRUE(live.wait_for_phase("running"));
    ASSERT_TRUE(live.platform.has_window("live"));
    auto const live_url = live.platform.window("live")->url;
    EXPECT_TRUE(live_url.starts_with(*live.record().url + "/api/auth/handover/")) << live_url;

    auto const owner = repeat("家", 80);
    auto state = live.record();
    EXPECT_TRUE(state.installed);
    EXPECT_TRUE(state.run);
    EXPECT_FALSE(state.held);
    EXPECT_EQ(state.owner_name, owner);
    EXPECT_EQ(state.owner_email, "owner@example.com");
    auto const marker_path = live.home.data_dir() / "home/.parvel/desktop-setup.json";
    auto marker = Json::parse(read_file(marker_path));
    EXPECT_EQ(marker, (Json { { "ownerDisplayName", owner }, { "step", "purpose" } }));
    // The owner key file written at install is 64 bytes long.
    EXPECT_EQ(read_file(live.home.data_dir() / "owner-key").size(), 64u);

    // Installing again over the home keeps its data and the recorded owner.
    auto const marker_text = read_file(marker_path);
    // A file of the person's own, which must survive the reinstall.
    std::ofstream(live.home.data_dir() / "home/notes.txt") << "mine";
    // A blank name and a null email leave the recorded owner unchanged.
    EXPECT_TRUE(
        live.ok("welcome", "local_server_install", { { "choice", { { "name", " \t " }, { "email", nullptr } } } })
            .is_null());
    ASSERT_TRUE(live.wait_for_phase("running"));
    EXPECT_EQ(read_file(marker_path), marker_text);
    EXPECT_EQ(read_file(live.home.data_dir() / "home/notes.txt"), "mine");
    EXPECT_EQ(live.record().owner_name, owner);
    EXPECT_EQ(live.record().owner_email, "owner@example.com");
    // The reinstall launches a second home server.
    EXPECT_EQ(live.servers().size(), 2u);
    for (auto const& violation : live.home.violations())
        ADD_FAILURE() << violation;
}

TEST(LocalHomeInstall, PublicationOutcomeEndsTheSteps)
{
    struct Case {
        char const* name;
        Json outcome;
        Json last;
    };
    Json const problem { { "kind", "failed" } };
    // An outcome whose ok is true ends reach as done. Any other ok value ends it as warn, with the
    // given problem as reason or null when none is given.
    Case const cases[] = {
        { "published", { { "ok", true } }, step("reach", "done") },
        { "not published", { { "ok", false }, { "problem", problem } },
            { { "reason", problem }, { "state", "warn" }, { "step", "reach" } } },
        { "no problem given", { { "ok", "yes" } },
            { { "reason", nullptr }, { "state", "warn" }, { "step", "reach" } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        LifecycleApp live;
        std::vector<bool> asked;
        // The hook records each request and answers the case's outcome; asked then shows it was
        // called once, with true.
        live.services().hooks.change_local_reach = [&, outcome = c.outcome](bool on) {
            asked.push_back(on);
            return outcome;
        };
        EXPECT_TRUE(live.ok("welcome", "local_server_install", { { "choice", { { "reach", true } } } }).is_null());
        EXPECT_EQ(live.events("welcome", "local-server://step"),
            with(steps_to_start_done,
                { step("account", "done"), step("computer", "done"), step("reach", "active"), c.last }));
        EXPECT_EQ(asked, std::vector<bool> { true });
        ASSERT_TRUE(live.wait_for_phase("running"));
    }
}

TEST(LocalHomeInstall, CancelBeforeAndAfterTheStart)
{
    {
        SCOPED_TRACE("before the start");
        LifecycleApp live;
        // Called directly, install_local_home keeps a cancel set beforehand. It stops after the
        // database step, before any server starts or local-server.json is written.
        live.states.get<local_home::State>().install_cancel = true;
        auto outcome = local_home::install_local_home(live.services(), backend::LocalChoice {});
        ASSERT_TRUE(outcome.is_error());
        EXPECT_EQ(outcome.error().user_text, "cancelled");
        EXPECT_EQ(live.events("welcome", "local-server://step"),
            (std::vector<Json> { step("database", "active"), step("database", "done") }));
        EXPECT_TRUE(live.servers().empty());
        EXPECT_FALSE(fs::exists(live.home.config_dir() / "local-server.json"));
    }
    {
        SCOPED_TRACE("after the start");
        LifecycleApp live;
        // A cancel left from before the command does not count: the command clears it.
        live.states.get<local_home::State>().install_cancel = true;
        auto& hooks = live.services().hooks;
        // The last thing a start does once its home is up: the cancel comes right after it.
        auto const start_connectors = hooks.start_connectors;
        // The cancel is raised right after the start's last action, once the home is up.
        hooks.start_connectors = [&] {
            start_connectors();
            live.states.get<local_home::State>().install_cancel = true;
        };
        EXPECT_EQ(live.failure("welcome", "local_server_install", { { "choice", Json::object() } }), "cancelled");
        EXPECT_EQ(live.events("welcome", "local-server://step"), steps_to_start_done);
        // A cancel after the start stops the launched server and clears run, but leaves the home
        // recorded as installed.
        ASSERT_TRUE(live.wait_for_phase("off"));
        ASSERT_EQ(live.servers().size(), 1u);
        EXPECT_TRUE(live.pump_until([&] { return !process_alive(live.servers()[0]); }));
        EXPECT_FALSE(live.states.get<backend::Backend>().running_home_port());
        EXPECT_FALSE(live.record().run);
        EXPECT_TRUE(live.record().installed);
    }
}

TEST(LocalHomeInstall, WithoutARuntimeTheStartFails)
{
    LifecycleApp live;
    // Removing the runtime makes the start step fail, after the home folder and the owner name are
    // already recorded.
    fs::remove(live.home.runtime());
    EXPECT_EQ(live.failure("welcome", "local_server_install", { { "choice", { { "name", "Ana" } } } }),
        "start: 这个安装包里没有本机服务");
    EXPECT_EQ(live.events("welcome", "local-server://step"),
        (std::vector<Json> {
            step("database", "active"), step("database", "done"), step("start", "active"), step("start", "failed") }));
    // Without a runtime the new home gets no first-run marker.
    EXPECT_TRUE(fs::is_directory(live.home.data_dir() / "home"));
    EXPECT_FALSE(fs::exists(live.home.data_dir() / "home/.parvel"));
    EXPECT_EQ(live.record().owner_name, "Ana");
    EXPECT_EQ(live.phase(), "off");
}

TEST(LocalHomeInstall, AFailedFirstStartLeavesTheInstallationToBeDoneAgain)
{
    LifecycleApp live;
    live.home.write_control({ { "server", { { "exit_code", 1 } } } });
    EXPECT_FALSE(live.failure("welcome", "local_server_install", { { "choice", { { "name", "Ana" } } } }).is_null());
    EXPECT_EQ(live.phase(), "failing");
    auto state = live.record();
    EXPECT_FALSE(state.installed);
    EXPECT_TRUE(state.run);
    EXPECT_EQ(state.owner_name, "Ana");

    // Launched again, the application offers the installation and starts no home of its own.
    live.platform.destroy_window("welcome").release_value();
    ASSERT_FALSE(app::setup_app(live.app).is_error());
    live.platform.pump();
    EXPECT_TRUE(live.platform.has_window("welcome"));
    EXPECT_FALSE(live.platform.has_window("main"));
    // The connect worker is waited out before counting servers, so the count shows no new launch.
    EXPECT_TRUE(live.pump_until([&] { return live.platform.workers().running(local_home::connect_worker_name) == 0; }));
    EXPECT_EQ(live.servers().size(), 1u);
    // A restart the person asks for tries the home again, and it fails as before.
    EXPECT_TRUE(live.ok("prefs", "local_server_restart").is_null());
    ASSERT_TRUE(live.pump_until([&] { return live.platform.workers().running(local_home::connect_worker_name) == 0; }));
    EXPECT_EQ(live.servers().size(), 2u);
    EXPECT_EQ(live.phase(), "failing");
    EXPECT_FALSE(live.record().installed);

    // The installation done again starts the home and records it.
    live.home.write_control(Json::object());
    EXPECT_TRUE(live.ok("welcome", "local_server_install", { { "choice", Json::object() } }).is_null());
    ASSERT_TRUE(live.wait_for_phase("running"));
    state = live.record();
    EXPECT_TRUE(state.installed);
    EXPECT_TRUE(state.run);
    EXPECT_EQ(live.servers().size(), 3u);
}
