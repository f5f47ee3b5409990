// Another process of the user may put a FIFO where the application keeps a file. Opening a FIFO
// waits for its other end, so a start or a command that opened one without care would hang for
// ever, with the phase saying "starting" and every other lifecycle command refused meanwhile.
#include "backend/local_state.h"
#include "backend/server_list.h"
#include "local_home/home_lifecycle.h"
#include "local_home/lifecycle_app_fixture.h"
#include "support/planted_fifo.h"

#include <chrono>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A start that goes through starts the home, which on a busy machine with sanitizers took up to
// 2.4 s; a start held by the FIFO would last until the FIFO is given its other end, this long after.
constexpr auto held_start = 30s;
// The test's limit for a refusal: far above what one takes on a busy machine, far below a hang.
constexpr auto prompt = 10s;

}

TEST(PlantedFiles, AFifoInTheRecordsPlaceNeverHoldsAStart)
{
    struct Case {
        char const* name;
        fs::path (*where)(StandInHome const&);
        // The start's answer: empty when it starts the home.
        std::string failure;
    };
    Case const cases[] = {
        // A port that cannot be kept only costs its stability across starts.
        { "backend.port", [](StandInHome const& home) { return home.data_dir() / "backend.port"; }, "" },
        { "backend.log", [](StandInHome const& home) { return home.data_dir() / "backend.log"; },
            "无法读写本机服务的文件" },
        { "owner-key", [](StandInHome const& home) { return home.data_dir() / "owner-key"; },
            "无法保存所有者密钥：文件已存在" },
        // Records are replaced through a file of their own, which takes the FIFO's place.
        { "local-server.json",
            [](StandInHome const& home) { return home.config_dir() / backend::local_state_file_name; }, "" },
        { "servers.json", [](StandInHome const& home) { return home.config_dir() / "servers.json"; }, "" },
        // The model settings file the start hands to the home is read, never waited for.
        { "model.env", [](StandInHome const& home) { return home.data_dir() / "model.env"; }, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        LiveApp live;
        live.home.write_control(nlohmann::json::object());
        // Without its record a home folder says the home is installed and meant to run.
        fs::create_directories(live.home.data_dir() / "home");
        auto const path = c.where(live.home);
        fs::remove(path);
        PlantedFifo fifo(path, held_start);
        ASSERT_TRUE(fifo.planted());

        auto const started = std::chrono::steady_clock::now();
        auto outcome = live.off_main(
            [&] { return local_home::connect_local_home(live.services(), local_home::OpenWindow::No); });
        auto const took = std::chrono::steady_clock::now() - started;
        EXPECT_LT(took, c.failure.empty() ? held_start : prompt);
        EXPECT_FALSE(fifo.released()) << "the start waited on the FIFO";

        if (c.failure.empty()) {
            ASSERT_FALSE(outcome.is_error()) << outcome.error().user_text << " / " << outcome.error().detail;
            EXPECT_EQ(live.phase(), "running");
            auto const port = live.states.get<backend::Backend>().running_home_port();
            ASSERT_TRUE(port);
            auto const origin = "http://127.0.0.1:" + std::to_string(*port);
            EXPECT_EQ(backend::load_local_state(live.home.config_dir(), live.home.data_dir()).url, origin);
            EXPECT_EQ(backend::load_server_list(live.home.config_dir()).current, origin);
        } else {
            ASSERT_TRUE(outcome.is_error());
            EXPECT_EQ(outcome.error().user_text, c.failure) << outcome.error().detail;
            EXPECT_EQ(live.phase(), "failing");
            EXPECT_FALSE(live.states.get<backend::Backend>().running_home_port());
        }
    }
}

TEST(PlantedFiles, AFifoInTheLogsPlaceLeavesTheDiagnosticsAnswering)
{
    LifecycleApp live;
    fs::create_directories(live.home.data_dir());
    PlantedFifo fifo(live.home.data_dir() / "backend.log", held_start);
    ASSERT_TRUE(fifo.planted());
    auto const started = std::chrono::steady_clock::now();
    auto report = live.ok("prefs", "local_server_diagnostics");
    EXPECT_LT(std::chrono::steady_clock::now() - started, prompt);
    EXPECT_FALSE(fifo.released()) << "the main thread waited on the FIFO";
    ASSERT_TRUE(report.is_string());
    EXPECT_TRUE(report.get<std::string>().ends_with("后端日志（末尾）：\n")) << "an empty log tail";
}
