// The staged application updates itself: started from a temporary install root on a screen of
// its own, asked to check from its menu action (as the menu item does), served a newer signed
// package over loopback HTTPS by a certificate authority made here, its dialog confirmed with
// the keyboard, and then the new version runs in the same process. The same application faced
// with packages for another machine, a trickling server and kills during the swap keeps a root
// that starts.
#include "platform/gtk/private_screen.h"
#include "stable_update/https_server.h"
#include "stable_update/install_root.h"
#include "stable_update/update_fixtures.h"
#include "stable_update/updater_settings.h"
#include "support/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "main/x11_windows.h"
#include <X11/Xlib.h>
#include <X11/keysym.h>

using namespace update_fixtures;
namespace fs = std::filesystem;

namespace {

// The staged tree with the update test's build of the program in place of the usual one.
fs::path stage_root(fs::path const& folder)
{
    auto root = folder / "parvel-desktop";
    fs::create_directories(folder);
    fs::copy(PARVEL_STAGE_DIR, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::copy_file(
        PARVEL_UPDATE_TEST_PROGRAM, root / "bin" / "parvel-desktop-dev", fs::copy_options::overwrite_existing);
    return root;
}

// The new version: a program that says which process it runs in, with which arguments.
std::vector<Entry> new_version_tree()
{
    return {
        { "parvel-0.3.21/", Kind::Directory, {}, 0755 },
        { "parvel-0.3.21/bin/", Kind::Directory, {}, 0755 },
        { "parvel-0.3.21/bin/parvel-desktop-dev", Kind::File,
            "#!/bin/sh\nprintf '%s 0.3.21 %s\\n' \"$$\" \"$*\" > \"$PARVEL_E2E_MARKER\"\n", 0755 },
        { "parvel-0.3.21/resources/", Kind::Directory, {}, 0755 },
        { "parvel-0.3.21/resources/version.txt", Kind::File, "0.3.21", 0644 },
    };
}

// Answers an update dialog of `pid` with the keyboard: its focused button is "稍后" (or "好" on a
// message), the next one "更新并重启". The window manager gives the focus to any window the
// application shows meanwhile (the live window once the home runs), and keys sent then go there:
// so the keys go again, to a dialog given the focus again, until it closes.
bool answer_dialog(PrivateScreen& screen, long pid, Window dialog, bool next_button)
{
    auto const open = [&] {
        auto windows
            = test_x11::viewable_windows_of(screen.display(), DefaultRootWindow(screen.display()), pid, "Parvel 更新");
        return std::find(windows.begin(), windows.end(), dialog) != windows.end();
    };
    for (int attempt = 0; attempt < 10 && open(); ++attempt) {
        XSetInputFocus(screen.display(), dialog, RevertToParent, CurrentTime);
        XSync(screen.display(), False);
        if (next_button)
            screen::press_key(screen.display(), XK_Right);
        screen::press_key(screen.display(), XK_space);
        if (test_x11::wait_until([&] { return !open(); }, std::chrono::seconds(5)))
            return true;
    }
    return !open();
}

// The update test's build of the program in an install root of its own, on a screen of its own,
// served by a loopback HTTPS server; helpers to start it, to ask it for a check as its menu item
// does, and to answer its dialogs with the keyboard.
class UpdatingApp : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "no private session bus";
        ASSERT_EQ(screen.failure(), "");
        fs::create_directories(folder.path() / "tls");
        server.emplace(folder.path() / "tls");
        ASSERT_EQ(server->failure(), "");
        key = make_key(folder.path(), "release");
        ASSERT_FALSE(key.public_base64.empty());
        nlohmann::json settings
            = { { "endpoints", { server->url("/parvel/desktop/latest.json") } }, { "pubkey", key.public_base64 },
                  { "requireSignedVersion", true }, { "caFile", server->ca_file().string() } };
        std::ofstream(folder.path() / "updater.json") << settings.dump();
        root = stage_root(folder.path() / "install");
        home = folder.path() / "home";
        fs::create_directories(home);
        marker = folder.path() / "new-version-ran";
    }

    // Serves `package` with its minisign signature file under this platform's entry.
    void serve(std::string const& package, std::string const& signature, test_https::Reply reply = {})
    {
        reply.status = 200;
        reply.body = package;
        server->set("/package.tar.gz", reply);
        nlohmann::json manifest = { { "version", "0.3.21" }, { "notes", "" }, { "pub_date", "2026-12-01T00:00:00Z" },
            { "platforms",
                { { stable_update::build_target(),
                    { { "url", server->url("/package.tar.gz") }, { "signature", signature } } } } } };
        server->set("/parvel/desktop/latest.json", { .status = 200, .body = manifest.dump() });
    }

    support::Environment environment(std::vector<std::pair<std::string, std::string>> const& extra = {}) const
    {
        auto environment = support::Environment::inherited();
        environment.set("DISPLAY", screen.name());
        environment.set("HOME", home.string());
        environment.set("XDG_CONFIG_HOME", (home / "config").string());
        environment.set("XDG_DATA_HOME", (home / "data").string());
        environment.set("PARVEL_TEST_UPDATER_SETTINGS", (folder.path() / "updater.json").string());
        environment.set("PARVEL_E2E_MARKER", marker.string());
        for (auto const& [name, value] : extra)
            environment.set(name, value);
        return environment;
    }

    support::Child start(support::Environment environment)
    {
        auto child = support::Child::spawn({
            .argv = { (root / "bin" / "parvel-desktop-dev").string(), "--e2e-argument" },
            .working_directory = home,
            .environment = std::move(environment),
            .stdin_spec = support::StdioMode::Null,
            .stdout_spec = support::StdioMode::Inherit,
            .stderr_spec = support::StdioMode::Inherit,
        });
        EXPECT_FALSE(child.is_error()) << child.error().detail;
        return child.release_value();
    }

    // The menu item's action on the application's bus name, once the application owns it.
    static bool ask_for_check()
    {
        return test_x11::wait_until(
            [&] {
                return test_https::run({ "gdbus", "call", "--session", "--dest", "com.lumaq.parvel", "--object-path",
                    "/com/lumaq/parvel", "--method", "org.gtk.Actions.Activate", "menu", "[<'check-update'>]", "{}" });
            },
            std::chrono::seconds(60));
    }

    // Waits for a viewable update dialog of `pid` that is not among `seen`, and adds it there.
    bool wait_for_dialog(long pid, std::vector<Window>& seen)
    {
        return test_x11::wait_until(
            [&] {
                for (auto window : test_x11::viewable_windows_of(
                         screen.display(), DefaultRootWindow(screen.display()), pid, "Parvel 更新")) {
                    if (std::find(seen.begin(), seen.end(), window) == seen.end()) {
                        seen.push_back(window);
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(60));
    }

    bool answer(long pid, Window dialog, bool next_button) { return answer_dialog(screen, pid, dialog, next_button); }

    // Whether the root starts: the old version answers on the bus, the new one writes its marker.
    bool root_starts()
    {
        fs::remove(marker);
        auto child = start(environment());
        bool const started = test_x11::wait_until(
            [&] {
                return (fs::exists(marker) && !read_file(marker).empty())
                    || test_https::run({ "gdbus", "call", "--session", "--dest", "com.lumaq.parvel", "--object-path",
                        "/com/lumaq/parvel", "--method", "org.gtk.Actions.List" });
            },
            std::chrono::seconds(60));
        (void)child.kill(SIGTERM);
        (void)child.wait();
        return started;
    }

    PrivateScreen screen;
    TempFolder folder;
    std::optional<test_https::Server> server;
    TestKey key;
    fs::path root;
    fs::path home;
    fs::path marker;
};

// A program of this machine's class and processor with the machine field of another processor.
std::string foreign_program(std::string program)
{
    std::uint16_t const machine = stable_update::build_arch() == "aarch64" ? EM_X86_64 : EM_AARCH64;
    program.at(EI_NIDENT + 2) = static_cast<char>(machine & 0xff);
    program.at(EI_NIDENT + 3) = static_cast<char>(machine >> 8);
    return program;
}

// Every path under `root` with its type, mode, size and link target: the staged program is too
// large to read again and again, and the swap moves whole trees, never parts of files.
std::string tree_shape(fs::path const& root)
{
    std::vector<std::string> lines;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        struct stat info { };
        ::lstat(it->path().c_str(), &info);
        std::string line = fs::relative(it->path(), root).string() + " " + std::to_string(info.st_mode) + " "
            + std::to_string(info.st_size);
        if (S_ISLNK(info.st_mode))
            line += " -> " + fs::read_symlink(it->path()).string();
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (auto const& line : lines)
        out += line + "\n";
    return out;
}

}

TEST(SelfUpdate, StagedAppUpdatesItselfAndRunsTheNewVersionInTheSameProcess)
{
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "no private session bus";
    PrivateScreen screen;
    ASSERT_EQ(screen.failure(), "");
    TempFolder folder;
    fs::create_directories(folder.path() / "tls");
    test_https::Server server(folder.path() / "tls");
    ASSERT_EQ(server.failure(), "");
    auto key = make_key(folder.path(), "release");
    ASSERT_FALSE(key.public_base64.empty());

    auto package = make_package(new_version_tree());
    write_file(folder.path() / "package.tar.gz", package);
    auto signature = sign(key, folder.path() / "package.tar.gz",
        "timestamp:1700000000\tfile:" + stable_update::package_file_name("0.3.21") + "\tversion:0.3.21");
    server.set("/package.tar.gz", { .status = 200, .body = package });
    nlohmann::json manifest = { { "version", "0.3.21" }, { "notes", "" }, { "pub_date", "2026-12-01T00:00:00Z" },
        { "platforms",
            { { stable_update::build_target(),
                { { "url", server.url("/package.tar.gz") }, { "signature", signature } } } } } };
    server.set("/parvel/desktop/latest.json", { .status = 200, .body = manifest.dump() });
    nlohmann::json settings = { { "endpoints", { server.url("/parvel/desktop/latest.json") } },
        { "pubkey", key.public_base64 }, { "requireSignedVersion", true }, { "caFile", server.ca_file().string() } };
    std::ofstream(folder.path() / "updater.json") << settings.dump();

    auto root = stage_root(folder.path() / "install");
    auto home = folder.path() / "home";
    fs::create_directories(home);
    auto marker = folder.path() / "new-version-ran";
    auto environment = support::Environment::inherited();
    environment.set("DISPLAY", screen.name());
    environment.set("HOME", home.string());
    environment.set("XDG_CONFIG_HOME", (home / "config").string());
    environment.set("XDG_DATA_HOME", (home / "data").string());
    environment.set("PARVEL_TEST_UPDATER_SETTINGS", (folder.path() / "updater.json").string());
    environment.set("PARVEL_E2E_MARKER", marker.string());
    auto child = support::Child::spawn({
        .argv = { (root / "bin" / "parvel-desktop-dev").string(), "--e2e-argument" },
        .working_directory = home,
        .environment = environment,
        .stdin_spec = support::StdioMode::Null,
        .stdout_spec = support::StdioMode::Inherit,
        .stderr_spec = support::StdioMode::Inherit,
    });
    ASSERT_FALSE(child.is_error()) << child.error().detail;
    auto const pid = child.value().pid();

    // The menu item's action on the application's bus name, once the application owns it, then
    // "更新并重启" in its confirmation. A key lost to a window shown meanwhile can leave "稍后"
    // pressed: the check then ends without a download, and the user would ask again.
    std::vector<Window> seen;
    for (int round = 0; round < 3 && server.count("/package.tar.gz") == 0; ++round) {
        bool asked = test_x11::wait_until(
            [&] {
                return test_https::run({ "gdbus", "call", "--session", "--dest", "com.lumaq.parvel", "--object-path",
                    "/com/lumaq/parvel", "--method", "org.gtk.Actions.Activate", "menu", "[<'check-update'>]", "{}" });
            },
            std::chrono::seconds(60));
        ASSERT_TRUE(asked) << "the application's menu action could not be reached";
        std::optional<Window> dialog;
        ASSERT_TRUE(test_x11::wait_until(
            [&] {
                for (auto window : test_x11::viewable_windows_of(
                         screen.display(), DefaultRootWindow(screen.display()), pid, "Parvel 更新")) {
                    if (std::find(seen.begin(), seen.end(), window) == seen.end())
                        dialog = window;
                }
                return dialog.has_value();
            },
            std::chrono::seconds(60)))
            << "no confirmation appeared";
        seen.push_back(*dialog);
        ASSERT_TRUE(answer_dialog(screen, pid, *dialog, true)) << "the confirmation stays open";
        test_x11::wait_until([&] { return server.count("/package.tar.gz") > 0; }, std::chrono::seconds(30));
    }

    ASSERT_TRUE(test_x11::wait_until(
        [&] { return fs::exists(marker) && !read_file(marker).empty(); }, std::chrono::seconds(90)))
        << "the new version did not run; asked: " << server.requests().size();
    EXPECT_EQ(read_file(marker), std::to_string(pid) + " 0.3.21 --e2e-argument\n")
        << "the same process, with its own arguments";
    auto const ended = child.value().wait_for(std::chrono::seconds(30));
    auto const status = ended.is_error() ? std::nullopt : ended.value();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(read_file(root / "resources" / "version.txt"), "0.3.21");
    EXPECT_EQ(server.count("/package.tar.gz"), 1u);
    EXPECT_EQ(std::distance(fs::directory_iterator(root.parent_path()), fs::directory_iterator()), 1)
        << "no staging folder left";
}

// Correctly signed packages this machine cannot run, made by the release tool: one for another
// processor served under this platform's entry, one named for this platform whose program is
// another processor's. Each ends in the failure message with the application still running and
// its root as it was, and that root starts again.
struct ForeignCase {
    char const* name;
    bool named_for_this_platform;
};

void PrintTo(ForeignCase const& c, std::ostream* out)
{
    *out << c.name;
}

class UpdatingAppForeign : public UpdatingApp, public ::testing::WithParamInterface<ForeignCase> { };

TEST_P(UpdatingAppForeign, LeavesARootThatStarts)
{
    std::string const this_machine(stable_update::build_arch());
    std::string const other_machine = this_machine == "aarch64" ? "x86_64" : "aarch64";
    // A small program of another processor: the package is refused before anything runs it.
    auto const work = folder.path() / "release";
    write_file(work / "stage" / "bin" / "parvel-desktop-dev", foreign_program(read_file("/usr/bin/true")), 0755);
    write_file(work / "stage" / "resources" / "version.txt", "0.3.21");
    auto const made = make_with_release_tool(std::string(PARVEL_SOURCE_DIR) + "/tools/make-update-package", work,
        work / "stage", key, GetParam().named_for_this_platform ? this_machine : other_machine);
    ASSERT_FALSE(made.empty()) << "the release tool failed";
    serve(read_file(made), base64(read_file(made.string() + ".minisig")));

    auto const before = tree_shape(root);
    auto child = start(environment());
    ASSERT_TRUE(ask_for_check()) << "the application's menu action could not be reached";
    std::vector<Window> seen;
    ASSERT_TRUE(wait_for_dialog(child.pid(), seen)) << "no confirmation appeared";
    ASSERT_TRUE(answer(child.pid(), seen.back(), true)) << "the confirmation stays open";
    ASSERT_TRUE(wait_for_dialog(child.pid(), seen)) << "no failure message appeared";
    auto running = child.try_wait();
    EXPECT_TRUE(!running.is_error() && !running.value()) << "the application goes on";
    EXPECT_TRUE(tree_shape(root) == before) << "the old root stays";
    (void)child.kill(SIGTERM);
    (void)child.wait();
    EXPECT_TRUE(root_starts());
}

INSTANTIATE_TEST_SUITE_P(Packages, UpdatingAppForeign,
    ::testing::Values(ForeignCase { "AnotherProcessorsPackageUnderThisPlatformsEntry", false },
        ForeignCase { "ThisPlatformsNameOnAnotherProcessorsProgram", true }),
    [](auto const& info) { return std::string(info.param.name); });

// A server that trickles the package two bytes at a time: the download ends at the stall limit
// with the failure message, the root stays, and the next check asks again (the gate is free).
TEST_F(UpdatingApp, TricklingDownloadEndsAndTheNextCheckAsksAgain)
{
    auto const package = make_package(new_version_tree());
    write_file(folder.path() / "package.tar.gz", package);
    serve(package,
        sign(key, folder.path() / "package.tar.gz",
            "timestamp:1700000000\tfile:" + stable_update::package_file_name("0.3.21") + "\tversion:0.3.21"),
        { .trickle = std::chrono::milliseconds(500) });

    auto const before = tree_shape(root);
    auto child = start(environment({ { "PARVEL_TEST_DOWNLOAD_STALL_MS", "2000" } }));
    ASSERT_TRUE(ask_for_check()) << "the application's menu action could not be reached";
    std::vector<Window> seen;
    ASSERT_TRUE(wait_for_dialog(child.pid(), seen)) << "no confirmation appeared";
    ASSERT_TRUE(answer(child.pid(), seen.back(), true)) << "the confirmation stays open";
    ASSERT_TRUE(wait_for_dialog(child.pid(), seen)) << "no failure message appeared";
    EXPECT_TRUE(tree_shape(root) == before) << "the old root stays";
    ASSERT_TRUE(answer(child.pid(), seen.back(), false)) << "the failure message stays open";

    ASSERT_TRUE(ask_for_check());
    EXPECT_TRUE(wait_for_dialog(child.pid(), seen)) << "the next check did nothing";
    EXPECT_TRUE(answer(child.pid(), seen.back(), false));
    (void)child.kill(SIGTERM);
    (void)child.wait();
    EXPECT_TRUE(root_starts());
}

// The application killed at each step of both swaps: the root path holds the old tree or the
// new one, whole, once any guardian is done, and that root starts.
struct KillCase {
    char const* name;
    char const* swap; // PARVEL_TEST_SWAP
    char const* step; // PARVEL_TEST_KILL_AT
};

void PrintTo(KillCase const& c, std::ostream* out)
{
    *out << c.name;
}

class UpdatingAppKilled : public UpdatingApp, public ::testing::WithParamInterface<KillCase> { };

TEST_P(UpdatingAppKilled, LeavesAWholeRootThatStarts)
{
    auto const package = make_package(new_version_tree());
    write_file(folder.path() / "package.tar.gz", package);
    serve(package,
        sign(key, folder.path() / "package.tar.gz",
            "timestamp:1700000000\tfile:" + stable_update::package_file_name("0.3.21") + "\tversion:0.3.21"));
    auto const reference = folder.path() / "reference" / "parvel-desktop";
    write_file(reference / "placeholder", "");
    ASSERT_FALSE(stable_update::install_package(package, reference).is_error());
    auto const new_tree = tree_shape(reference);
    auto const old_tree = tree_shape(root);

    auto child
        = start(environment({ { "PARVEL_TEST_SWAP", GetParam().swap }, { "PARVEL_TEST_KILL_AT", GetParam().step } }));
    ASSERT_TRUE(ask_for_check()) << "the application's menu action could not be reached";
    std::vector<Window> seen;
    ASSERT_TRUE(wait_for_dialog(child.pid(), seen)) << "no confirmation appeared";
    ASSERT_TRUE(answer(child.pid(), seen.back(), true)) << "the confirmation stays open";
    auto const ended = child.wait_for(std::chrono::seconds(90));
    auto const status = ended.is_error() ? std::nullopt : ended.value();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_TRUE(test_x11::wait_until(
        [&] {
            auto const tree = tree_shape(root);
            return (tree == old_tree || tree == new_tree) && no_installation_runs(root);
        },
        std::chrono::seconds(30)))
        << "the root path holds neither tree whole";
    EXPECT_TRUE(root_starts());
}

INSTANTIATE_TEST_SUITE_P(EachStep, UpdatingAppKilled,
    ::testing::Values(KillCase { "ExchangeStaged", "exchange", "staged" },
        KillCase { "ExchangeSwapped", "exchange", "in" }, KillCase { "FallbackStaged", "fallback", "staged" },
        KillCase { "FallbackBetweenTheRenames", "fallback", "aside" },
        KillCase { "FallbackSwapped", "fallback", "in" }),
    [](auto const& info) { return std::string(info.param.name); });
