#include "stable_update/texts.h"
#include "stable_update/update_fixture.h"

using namespace stable_update;
using namespace update_fixtures;

namespace {

bool has_progress_window(platform::HeadlessPlatform& platform)
{
    for (auto const& label : platform.window_labels()) {
        if (label.starts_with("update-progress-"))
            return true;
    }
    return false;
}

}

// Accepted: downloaded, verified, swapped in, children stopped, then restarted into the new root.
TEST_F(UpdateFixture, AcceptedReleaseIsInstalledAndRestarted)
{
    serve_release("0.3.21");
    auto services = this->services();
    services.stop_children = [this] {
        std::lock_guard lock(restarts_mutex);
        EXPECT_TRUE(restarts.empty()) << "children are stopped before the restart";
        ++stops;
    };
    run_task(services, false);

    std::lock_guard lock(restarts_mutex);
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_EQ(restarts.front(), root / "bin" / "parvel-desktop-dev");
    EXPECT_EQ(stops.load(), 1);
    EXPECT_EQ(read_file(root / "resources" / "version.txt"), "0.3.21");
    auto texts = dialog_texts();
    ASSERT_EQ(texts.size(), 1u) << "a check at start-up still asks first";
    EXPECT_EQ(
        texts.front(), "confirm: 下载并安装 Parvel 0.3.21？\n\n安装后 App 会自动重启，本机正在进行的对话会中断。");
    auto const dialogs = platform.dialogs();
    auto const& confirm = std::get<platform::ConfirmDialog>(dialogs.front().dialog);
    EXPECT_EQ(confirm.confirm_label, "更新并重启");
    EXPECT_EQ(confirm.cancel_label, "稍后");
    // The package was asked for as a binary download.
    for (auto const& request : server.requests()) {
        if (request.path == "/pkg.tar.gz") {
            EXPECT_EQ(request.headers.at("accept"), "application/octet-stream");
        }
    }
    // A successful installation ends the process holding the gate.
    EXPECT_TRUE(gate.busy->load());
}

TEST_F(UpdateFixture, FailuresAfterConsentAreShownAndLeaveTheRoot)
{
    struct Case {
        char const* name;
        std::function<void()> arrange;
        std::string text;
    };
    std::string const download_failed(texts::download_failed);
    Case const cases[] = {
        { "package missing",
            [&] {
                serve_release("0.3.21");
                server.set("/pkg.tar.gz", { .status = 404 });
            },
            download_failed },
        { "signed for another version", [&] { serve_release("0.3.21", "0.3.22"); }, download_failed },
        { "package changed after signing",
            [&] {
                serve_release("0.3.21");
                package[package.size() / 2] ^= 1;
                server.set("/pkg.tar.gz", { .status = 200, .body = package });
            },
            download_failed },
        { "signed but not installable",
            [&] {
                serve_release("0.3.21");
                auto broken = make_package(
                    { { "parvel-0.3.21/", Kind::Directory, {}, 0755 }, { "parvel-0.3.21/readme", Kind::File, "x" } });
                write_file(folder.path() / "broken.tar.gz", broken);
                server.set("/pkg.tar.gz", { .status = 200, .body = broken });
                server.set("/latest.json",
                    { .status = 200,
                        .body = manifest("0.3.21", server.url("/pkg.tar.gz"),
                            sign(key, folder.path() / "broken.tar.gz", "version:0.3.21")) });
            },
            std::string(texts::install_failed) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto before = tree_picture(root);
        auto dialogs_before = platform.dialogs().size();
        run_task(services(), false);
        EXPECT_FALSE(gate.busy->load());
        EXPECT_EQ(tree_picture(root), before);
        auto texts = dialog_texts();
        ASSERT_EQ(texts.size(), dialogs_before + 2);
        // Shown although nobody asked for the check: the user had agreed to the update.
        EXPECT_EQ(texts.back(), c.text);
        EXPECT_FALSE(has_progress_window(platform)) << "the window goes before the message";
        std::lock_guard lock(restarts_mutex);
        EXPECT_TRUE(restarts.empty());
        EXPECT_EQ(stops.load(), 0);
    }
}

TEST_F(UpdateFixture, LaterDownloadsNothing)
{
    serve_release("0.3.21");
    confirm = false;
    run_task(services(), true);
    EXPECT_FALSE(gate.busy->load());
    EXPECT_EQ(server.count("/pkg.tar.gz"), 0u);
    EXPECT_EQ(dialog_texts().size(), 1u) << "only the confirmation";
    platform.pump();
    EXPECT_FALSE(has_progress_window(platform));
}

// The canary choice decides first; "use stable" falls through to the stable endpoints.
TEST_F(UpdateFixture, CanaryChoiceComesFirst)
{
    server.set("/latest.json", { .status = 204 });
    auto services = this->services();
    services.choose_canary = [] { return CanaryChoice { NoUpdate { NoUpdateKind::Enrolled } }; };
    run_task(services, true);
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_EQ(dialog_texts().back(), "这台设备目前没有可用的灰度更新。");
    services.choose_canary = [] { return CanaryChoice { UseStableChannel {} }; };
    run_task(services, true);
    EXPECT_EQ(server.count("/latest.json"), 1u);
    EXPECT_EQ(dialog_texts().back(), "Parvel 已经是最新版本。");
}

// The verifying, installing and restarting phases each stay at least their minimum.
TEST_F(UpdateFixture, PhasesKeepTheirMinimumDurations)
{
    serve_release("0.3.21");
    auto services = this->services();
    services.timings
        = { std::chrono::milliseconds(200), std::chrono::milliseconds(200), std::chrono::milliseconds(200) };
    auto const began = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point stopped;
    services.stop_children = [&] { stopped = std::chrono::steady_clock::now(); };
    std::chrono::steady_clock::time_point restarted;
    services.restart = [&](std::filesystem::path const&) {
        restarted = std::chrono::steady_clock::now();
        std::lock_guard lock(restarts_mutex);
        restarts.push_back({});
    };
    run_task(services, true);
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_GE(stopped - began, std::chrono::milliseconds(400));
    EXPECT_GE(restarted - stopped, std::chrono::milliseconds(150));
    EXPECT_GE(restarted - began, std::chrono::milliseconds(600));
}
