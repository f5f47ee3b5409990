#include "stable_update/texts.h"
#include "stable_update/update_fixture.h"

#include <elf.h>

using namespace stable_update;
using namespace update_fixtures;

namespace {

enum class ElfChange {
    None,
    Machine, // another processor
    Class, // 32 bits
};

// A program of this machine (the system's `true`), or the same bytes claiming another processor
// or class in their ELF header.
std::string program(ElfChange change)
{
    auto bytes = read_file("/usr/bin/true");
    std::uint16_t const other_machine = build_arch() == "aarch64" ? EM_X86_64 : EM_AARCH64;
    if (change == ElfChange::Machine) {
        bytes.at(EI_NIDENT + 2) = static_cast<char>(other_machine & 0xff);
        bytes.at(EI_NIDENT + 3) = static_cast<char>(other_machine >> 8);
    } else if (change == ElfChange::Class) {
        bytes.at(EI_CLASS) = ELFCLASS32;
    }
    return bytes;
}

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

// The canary choice decides first; "use stable" falls through to the stable endpoints. It learns
// whether the person asked, which decides whether the keychain may ask them to unlock it.
TEST_F(UpdateFixture, CanaryChoiceComesFirst)
{
    server.set("/latest.json", { .status = 204 });
    auto services = this->services();
    std::vector<bool> asked_by_person;
    services.choose_canary = [&](bool user_initiated) {
        asked_by_person.push_back(user_initiated);
        return CanaryChoice { NoUpdate { NoUpdateKind::Enrolled } };
    };
    run_task(services, true);
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_EQ(dialog_texts().back(), "这台设备目前没有可用的灰度更新。");
    run_task(services, false);
    EXPECT_EQ(asked_by_person, (std::vector<bool> { true, false }));
    services.choose_canary = [](bool) { return CanaryChoice { UseStableChannel {} }; };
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

// Correctly signed packages that this machine cannot run: the signature's file name must be this
// platform's package name, and the programs must be built for this machine. Either way the old
// root stays and the user is told.
TEST_F(UpdateFixture, PackagesForAnotherMachineAreRefused)
{
    std::string const this_machine(build_arch());
    std::string const other_machine = this_machine == "aarch64" ? "x86_64" : "aarch64";
    struct Case {
        char const* name;
        std::string tool_machine;
        ElfChange change;
        std::string text; // empty: installed
    };
    // The installed case last: a successful installation keeps the gate.
    Case const cases[] = {
        { "another processor's package under this platform's entry", other_machine, ElfChange::Machine,
            std::string(texts::download_failed) },
        { "this platform's name on another processor's program", this_machine, ElfChange::Machine,
            std::string(texts::install_failed) },
        { "this platform's name on a 32-bit program", this_machine, ElfChange::Class,
            std::string(texts::install_failed) },
        { "this machine's program", this_machine, ElfChange::None, {} },
    };
    int index = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const work = folder.path() / ("release-" + std::to_string(index++));
        write_file(work / "stage" / "bin" / "parvel-desktop-dev", program(c.change), 0755);
        write_file(work / "stage" / "resources" / "version.txt", "0.3.21");
        auto const made = make_with_release_tool(
            std::string(PARVEL_SOURCE_DIR) + "/tools/make-update-package", work, work / "stage", key, c.tool_machine);
        ASSERT_FALSE(made.empty()) << "the release tool failed";
        server.set("/pkg.tar.gz", { .status = 200, .body = read_file(made) });
        server.set("/latest.json",
            { .status = 200,
                .body = manifest("0.3.21", server.url("/pkg.tar.gz"), base64(read_file(made.string() + ".minisig"))) });

        auto const before = tree_picture(root);
        run_task(services(), false);
        std::lock_guard lock(restarts_mutex);
        if (c.text.empty()) {
            EXPECT_EQ(restarts.size(), 1u);
            EXPECT_EQ(read_file(root / "bin" / "parvel-desktop-dev"), program(ElfChange::None));
            continue;
        }
        EXPECT_TRUE(restarts.empty());
        EXPECT_FALSE(gate.busy->load());
        EXPECT_TRUE(tree_picture(root) == before) << "the old root stays";
        EXPECT_EQ(dialog_texts().back(), c.text);
    }
}

// Servers that hold the client with a trickle of bytes: the package download ends once it makes
// no progress for the stall limit, with the download failure; the manifest request ends at its
// deadline, with the check failure. The progress window goes, the gate is free again, the root
// stays.
TEST_F(UpdateFixture, TricklingServersEndTheirTransfers)
{
    using namespace std::chrono_literals;
    struct Case {
        char const* name;
        std::function<void(UpdateServices&)> arrange;
        bool user_initiated;
        std::string text;
    };
    Case const cases[] = {
        { "package",
            [&](UpdateServices& services) {
                serve_release("0.3.21");
                server.set("/pkg.tar.gz", { .status = 200, .body = package, .trickle = 500ms });
                services.transfer.download_stall = 1500ms;
            },
            false, std::string(texts::download_failed) },
        { "manifest",
            [&](UpdateServices& services) {
                serve_release("0.3.21");
                auto body = manifest("0.3.21", server.url("/pkg.tar.gz"), "c2ln");
                server.set("/latest.json", { .status = 200, .body = std::string(4096, ' ') + body, .trickle = 500ms });
                services.transfer.manifest_deadline = 1500ms;
            },
            true, std::string(texts::check_failed) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto services = this->services();
        c.arrange(services);
        auto const before = tree_picture(root);
        run_task(services, c.user_initiated);
        EXPECT_FALSE(gate.busy->load());
        EXPECT_EQ(dialog_texts().back(), c.text);
        EXPECT_FALSE(has_progress_window(platform));
        EXPECT_EQ(tree_picture(root), before);
        std::lock_guard lock(restarts_mutex);
        EXPECT_TRUE(restarts.empty());
    }
}
