// A connect flow asked for while a backup or a restore works on the home's folder waits for
// them: the stand-in's transcript shows no new home before they are done.
#include "local_home/backup_archive.h"
#include "local_home/home_lifecycle.h"
#include "local_home/local_backup.h"
#include "local_home/local_restore.h"
#include "main/live_fixture.h"
#include "main/local_home_wiring.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace app;
namespace fs = std::filesystem;

namespace {

std::size_t server_starts(StandInHome const& home)
{
    std::size_t count = 0;
    for (auto const& start : home.events("start"))
        count += start.value("mode", "") == "server" ? 1 : 0;
    return count;
}

// Every connect flow has ended: the gate is free and the home runs.
bool settled(LiveApp& live, std::size_t starts)
{
    if (server_starts(live.home) < starts || live.phase() != "running")
        return false;
    std::unique_lock gate(live.states.get<local_home::State>().connection_gate, std::try_to_lock);
    return gate.owns_lock();
}

}

TEST(LifecycleExclusion, AConnectFlowWaitsForTheRestore)
{
    LiveApp live;
    live.home.write_control({ { "desktop-home-restore", { { "delay_ms", 1500 } } } });
    ASSERT_FALSE(
        live.off_main([&] { return local_home::connect_local_home(live.services(), local_home::OpenWindow::No); })
            .is_error());
    auto const archive = live.home.data_dir() / "backups" / "parvel-1700000000.tar.gz";
    fs::create_directories(archive.parent_path());
    {
        // A backup of the home as it is now: the runtime restores it for real.
        int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_FALSE(local_home::write_tar_gz(fd, live.home.data_dir(), { "home" }).is_error());
        ::close(fd);
    }
    live.platform.set_dialog_answerer(
        [](auto const&) { return platform::HeadlessPlatform::DialogAnswer { .confirmed = true }; });

    std::atomic<bool> done { false };
    Result<void> restored {};
    std::thread restore([&] {
        restored = local_home::restore_from_backup(local_home_services(live.app), archive.string(), "prefs");
        done = true;
    });
    auto restore_running = [&] {
        for (auto const& start : live.home.events("start"))
            if (start.value("mode", "") == "desktop-home-restore")
                return true;
        return false;
    };
    ASSERT_TRUE(live.pump_until(restore_running));
    request_local_home_start(live.app);
    ASSERT_TRUE(live.pump_until([&] { return done.load(); }));
    restore.join();
    ASSERT_FALSE(restored.is_error()) << restored.error().user_text;
    // The queued flow and the restore's own restart.
    ASSERT_TRUE(live.pump_until([&] { return settled(live, 3); }, std::chrono::seconds(60)));

    std::vector<std::string> order;
    for (auto const& event : live.home.transcript()) {
        auto kind = event.value("event", "");
        auto mode = event.value("mode", "");
        if ((kind == "start" && mode == "server")
            || (mode == "desktop-home-restore" && (kind == "start" || kind == "exit")))
            order.push_back(kind + " " + mode);
    }
    EXPECT_EQ(order,
        (std::vector<std::string> { "start server", "start desktop-home-restore", "exit desktop-home-restore",
            "start server", "start server" }));
}

TEST(LifecycleExclusion, AConnectFlowWaitsForTheBackup)
{
    LiveApp live;
    live.home.write_control(nlohmann::json::object());
    ASSERT_FALSE(
        live.off_main([&] { return local_home::connect_local_home(live.services(), local_home::OpenWindow::No); })
            .is_error());
    // A large sparse file keeps the archiver busy for a while without filling the disk.
    {
        std::ofstream(live.home.data_dir() / "home" / "large.bin");
    }
    fs::resize_file(live.home.data_dir() / "home" / "large.bin", 512ull * 1024 * 1024);

    // The backup starts the home again right after it gives the gate back: count the homes then.
    auto services = local_home_services(live.app);
    std::atomic<std::size_t> starts_at_release { 0 };
    services.starter = [&](local_home::Services&, local_home::StartRequest request) {
        starts_at_release = server_starts(live.home);
        local_home::spawn_connect_worker(local_home_services(live.app), request);
    };
    std::atomic<bool> done { false };
    Result<std::string> backed_up = std::string();
    std::thread backup([&] {
        backed_up = local_home::back_up_local_home(services);
        done = true;
    });
    auto archiving = [&] {
        std::error_code error;
        return fs::exists(live.home.data_dir() / "backups", error)
            && !fs::is_empty(live.home.data_dir() / "backups", error);
    };
    ASSERT_TRUE(live.pump_until([&] { return archiving() || done; }));
    request_local_home_start(live.app);
    ASSERT_TRUE(live.pump_until([&] { return done.load(); }, std::chrono::seconds(90)));
    backup.join();
    ASSERT_FALSE(backed_up.is_error()) << backed_up.error().user_text << " " << backed_up.error().detail;
    EXPECT_EQ(starts_at_release.load(), 1u) << "no home was started while the backup worked";
    ASSERT_TRUE(live.pump_until([&] { return settled(live, 3); }, std::chrono::seconds(60)));
}
