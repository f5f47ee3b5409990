#include "backend/local_state.h"
#include "backend/port_squatter.h"
#include "backend/server_list.h"
#include "local_home/home_lifecycle.h"
#include "local_home/home_status.h"
#include "main/live_fixture.h"
#include "main/live_window.h"
#include "main/local_home_wiring.h"
#include "main/run_events.h"
#include "support/stderr_pipe.h"
#include "support/test_files.h"
#include <algorithm>
#include <atomic>
#include <thread>

#include <signal.h>

#include <fstream>

using namespace app;
namespace fs = std::filesystem;

namespace {

std::vector<std::uint32_t> server_pids(StandInHome const& home)
{
    std::vector<std::uint32_t> pids;
    for (auto const& start : home.events("start")) {
        if (start.value("mode", "") == "server")
            pids.push_back(start.value("pid", 0u));
    }
    return pids;
}

}

TEST(ConnectFlow, StartsTheHomeAndShowsItLoggedIn)
{
    LiveApp live;
    // An empty control object scripts no failure or delay, so the start is expected to succeed.
    live.home.write_control(nlohmann::json::object());
    // A starting window labelled main exists first, so the test can check that opening the live
    // window replaces it.
    live.platform.create_window({ .label = "main", .url = "parvel-app://localhost/starting.html", .title = "" })
        .release_value();
    // off_main runs the connect away from the main thread, and the test blocks until its result
    // comes back.
    auto outcome
        = live.off_main([&] { return local_home::connect_local_home(live.services(), local_home::OpenWindow::Yes); });
    ASSERT_FALSE(outcome.is_error()) << outcome.error().user_text;

    auto port = live.states.get<backend::Backend>().running_home_port();
    ASSERT_TRUE(port);
    auto origin = "http://127.0.0.1:" + std::to_string(*port);
    EXPECT_EQ(live.states.get<LiveAddress>().get_live_address(), origin);
    EXPECT_EQ(live.phase(), "running");
    // The live window opens asynchronously, so the loop is pumped until it appears instead of
    // checking at once.
    ASSERT_TRUE(live.pump_until([&] { return live.platform.has_window("live"); }));
    auto url = live.platform.window("live")->url;
    EXPECT_TRUE(url.starts_with(origin + "/api/auth/handover/")) << url;
    EXPECT_FALSE(live.platform.has_window("main"));
    // The live window must be allowed to start dragging on the home's own origin.
    EXPECT_TRUE(live.platform.capabilities().allows("live", origin + "/", platform::FrameworkAction::StartDragging));

    auto requests = live.home.requests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), "POST /api/auth/handover"), requests.end());
    // The runtime was given its ticket once, as one line.
    auto lines = live.home.events("stdin");
    ASSERT_EQ(lines.size(), 1u);
    // Only the JSON key and the ticket prefix are matched, not the whole ticket.
    EXPECT_NE(lines[0].value("line", "").find("\"ticket\":\"pvl_"), std::string::npos);

    // Both files on disk must point at the origin the backend reports as running.
    auto state = backend::load_local_state(live.home.config_dir(), live.home.data_dir());
    EXPECT_EQ(state.url, origin);
    EXPECT_TRUE(state.installed);
    auto list = backend::load_server_list(live.home.config_dir());
    EXPECT_EQ(list.current, origin);
    for (auto const& violation : live.home.violations())
        ADD_FAILURE() << violation;
}

// Two connects race on separate threads. Both must succeed and two server starts are logged, but
// only the later one stays running.
TEST(ConnectFlow, ConcurrentConnectsLeaveOneRecordedHome)
{
    LiveApp live;
    live.home.write_control(nlohmann::json::object());
    std::atomic<int> finished { 0 };
    std::vector<std::thread> workers;
    std::vector<Result<void>> outcomes(2, Result<void> {});
    for (int i = 0; i < 2; ++i) {
        workers.emplace_back([&, i] {
            outcomes[i] = local_home::connect_local_home(live.services(), local_home::OpenWindow::Yes);
            ++finished;
        });
    }
    // The main loop is pumped while the workers run. Sixty seconds leaves room for two full
    // starts.
    ASSERT_TRUE(live.pump_until([&] { return finished == 2; }, std::chrono::seconds(60)));
    for (auto& worker : workers)
        worker.join();
    for (auto const& outcome : outcomes)
        ASSERT_FALSE(outcome.is_error()) << outcome.error().user_text;

    auto pids = server_pids(live.home);
    ASSERT_EQ(pids.size(), 2u);
    // The start-up pass after each connect may already have spent the ticket on automatic pairing.
    auto& backend = live.states.get<backend::Backend>();
    auto port = backend.running_home_port();
    ASSERT_TRUE(port);
    // pids[1] is the later start, so it must be the home the backend reports on its port.
    EXPECT_TRUE(backend.is_same_home_running(pids[1], *port));
    EXPECT_TRUE(process_alive(pids[1]));
    // The earlier process is given time to be stopped.
    EXPECT_TRUE(live.pump_until([&] { return !process_alive(pids[0]); }));
}

TEST(ConnectFlow, FailuresAfterTheStartLeaveNoHomeAndThePhaseFailing)
{
    struct Case {
        char const* name;
        nlohmann::json control;
        std::string expected;
    };
    // Each case scripts a failure after the process has started: the server exits with code 3, or
    // the hand-over route answers 500 with an empty body. The expected text is a fragment of the
    // user text.
    Case const cases[] = {
        { "runtime exits", { { "server", { { "exit_code", 3 } } } }, "后端已退出" },
        { "no hand-over code",
            { { "server",
                { { "routes",
                    { { "POST /api/auth/handover",
                        { { "status", 500 }, { "body", nlohmann::json::object() } } } } } } } },
            "后端没有给出交接码" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh LiveApp per case keeps the cases independent.
        LiveApp live;
        live.home.write_control(c.control);
        auto outcome = live.off_main(
            [&] { return local_home::connect_local_home(live.services(), local_home::OpenWindow::Yes); });
        ASSERT_TRUE(outcome.is_error());
        EXPECT_NE(outcome.error().user_text.find(c.expected), std::string::npos) << outcome.error().user_text;
        EXPECT_EQ(live.phase(), "failing");
        // The failure kept for the status pages must be exactly the text the connect returned.
        EXPECT_EQ(live.states.get<local_home::State>().read_phase_for_status().failure, outcome.error().user_text)
            << "the pages show why";
        EXPECT_FALSE(live.states.get<backend::Backend>().running_home_port());
        // Every server started in the case must end.
        for (auto pid : server_pids(live.home))
            EXPECT_TRUE(live.pump_until([&] { return !process_alive(pid); }));
        EXPECT_FALSE(live.platform.has_window("live"));
    }
}

// After a good first connect, junk in the owner key makes the second connect fail and also stop
// the home from the first connect.
TEST(ConnectFlow, OwnerKeyProblemStopsTheRecordedHomeAndFails)
{
    LiveApp live;
    live.home.write_control(nlohmann::json::object());
    ASSERT_FALSE(
        live.off_main([&] { return local_home::connect_local_home(live.services(), local_home::OpenWindow::No); })
            .is_error());
    auto first = server_pids(live.home);
    ASSERT_EQ(first.size(), 1u);
    // Truncates the owner key file in the data dir and replaces its contents.
    std::ofstream(live.home.data_dir() / "owner-key", std::ios::trunc) << "not a key";
    auto outcome
        = live.off_main([&] { return local_home::connect_local_home(live.services(), local_home::OpenWindow::No); });
    ASSERT_TRUE(outcome.is_error());
    EXPECT_EQ(outcome.error().user_text, "所有者密钥文件内容不对；请从备份恢复，或在偏好设置里清空重来");
    EXPECT_EQ(live.phase(), "failing");
    EXPECT_FALSE(live.states.get<backend::Backend>().running_home_port());
    EXPECT_TRUE(live.pump_until([&] { return !process_alive(first[0]); }));
}

TEST(ConnectFlow, WithoutAnyRuntimeNothingHappens)
{
    LiveApp live;
    // With the runtime removed, connect succeeds without doing anything: the phase stays off and
    // no data dir is created.
    fs::remove(live.home.runtime());
    ASSERT_FALSE(local_home::connect_local_home(live.services(), local_home::OpenWindow::Yes).is_error());
    EXPECT_EQ(live.phase(), "off");
    EXPECT_FALSE(fs::exists(live.home.data_dir()));

    fs::create_directories(live.home.config_dir());
    // A backend.json with a relative python path is rejected with a user-facing error even without
    // a runtime, and the phase still stays off.
    std::ofstream(live.home.config_dir() / "backend.json") << R"({"python":"python3","source":"/src"})";
    auto outcome = local_home::connect_local_home(live.services(), local_home::OpenWindow::Yes);
    ASSERT_TRUE(outcome.is_error());
    EXPECT_EQ(outcome.error().user_text, "backend.json 的 python 必须是绝对路径");
    EXPECT_EQ(live.phase(), "off");
}

TEST(ConnectFlow, WorkerFailureRetitlesTheStartingWindow)
{
    LiveApp live;
    live.home.write_control({ { "server", { { "exit_code", 3 } } } });
    live.platform.create_window({ .label = "main", .url = "parvel-app://localhost/starting.html", .title = "Parvel" })
        .release_value();
    // Stderr is captured around the start so its opening text can be checked.
    StderrPipe captured;
    // request_local_home_start returns before the start finishes; the title change is what shows
    // that the worker failed.
    request_local_home_start(live.app);
    bool retitled
        = live.pump_until([&] { return live.platform.window("main")->title != "Parvel"; }, std::chrono::seconds(30));
    auto err = captured.finish();
    ASSERT_TRUE(retitled);
    // The new title is the original title, a separator, then the failure sentence.
    EXPECT_EQ(live.platform.window("main")->title, "Parvel · 没有连上后端：后端已退出（退出码 3），详见日志");
    // The sentence as whoever started the program reads it, then the code for the log.
    EXPECT_TRUE(err.starts_with("连接后端失败: 后端已退出（退出码 3），详见日志 (")) << err;
}

TEST(ConnectFlow, AStrangerOnThePortGetsNoOwnerKey)
{
    LiveApp live;
    // The home comes up but does not listen yet, so a stranger can take the port first.
    live.home.write_control({ { "server", { { "start_delay_ms", 60000 } } } });
    // Long enough for the stranger to be listening well before the limit, on a busy machine too.
    live.services().start_limits.readiness = std::chrono::seconds(10);
    // The squatter is created on the stranger thread and read only after join.
    std::optional<PortSquatter> squatter;
    std::thread stranger([&] {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Waits up to 30 seconds for the first server start, then listens on the port the home
        // wrote to backend.port.
        while (server_pids(live.home).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream port_file(live.home.data_dir() / "backend.port");
        int port = 0;
        if (port_file >> port)
            squatter.emplace(static_cast<std::uint16_t>(port));
    });
    auto outcome
        = live.off_main([&] { return local_home::connect_local_home(live.services(), local_home::OpenWindow::Yes); });
    stranger.join();
    ASSERT_TRUE(squatter);
    // Answers from the stranger must not count as a healthy home.
    ASSERT_TRUE(outcome.is_error()) << "the stranger's answers made the start succeed";
    EXPECT_EQ(live.phase(), "failing");
    EXPECT_FALSE(live.platform.has_window("live"));
    EXPECT_FALSE(squatter->requests().empty()) << "the stranger was asked for the health check";
    // No request sent to the stranger may carry an Authorization header.
    for (auto const& request : squatter->requests())
        EXPECT_EQ(request.find("Authorization"), std::string::npos) << request;
}

TEST(ConnectFlow, AHomeThatEndsAfterItsStartIsFailing)
{
    LiveApp live;
    // A 20 ms watch interval makes the dead process noticed quickly.
    live.services().home_watch_interval = std::chrono::milliseconds(20);
    live.home.write_control(nlohmann::json::object());
    ASSERT_FALSE(
        live.off_main([&] { return local_home::connect_local_home(live.services(), local_home::OpenWindow::No); })
            .is_error());
    EXPECT_EQ(live.phase(), "running");
    auto pids = server_pids(live.home);
    ASSERT_EQ(pids.size(), 1u);
    ::kill(static_cast<pid_t>(pids[0]), SIGTERM);
    ASSERT_TRUE(live.pump_until([&] { return live.phase() == "failing"; }));
    auto status = local_home::build_local_home_status(local_home_services(live.app));
    EXPECT_EQ(status["phase"], "failing");
    EXPECT_EQ(status["failure"], "后端已退出（信号 15），详见日志");
    EXPECT_EQ(status["url"], nullptr);
}

TEST(ConnectFlow, QuittingStopsAHomeStillStarting)
{
    LiveApp live;
    // A 60 second start delay keeps the home starting while the exit event arrives.
    live.home.write_control({ { "server", { { "start_delay_ms", 60000 } } } });
    request_local_home_start(live.app);
    ASSERT_TRUE(live.pump_until([&] { return !server_pids(live.home).empty(); }));
    auto const pid = server_pids(live.home)[0];
    // An Exit run event must stop the still-starting process within ten seconds.
    handle_run_event(live.app, platform::RunEvent { .kind = platform::RunEvent::Kind::Exit });
    EXPECT_TRUE(live.pump_until([&] { return !process_alive(pid); }, std::chrono::seconds(10)))
        << "the home still starting outlived the application";
}
