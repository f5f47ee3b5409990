// The staged application updates itself: started from a temporary install root on a screen of
// its own, asked to check from its menu action (as the menu item does), served a newer signed
// package over loopback HTTPS by a certificate authority made here, its dialog confirmed with
// the keyboard, and then the new version runs in the same process.
#include "platform/gtk/private_screen.h"
#include "stable_update/https_server.h"
#include "stable_update/update_fixtures.h"
#include "stable_update/updater_settings.h"
#include "support/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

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

    // The menu item's action on the application's bus name, once the application owns it.
    bool asked = test_x11::wait_until(
        [&] {
            return test_https::run({ "gdbus", "call", "--session", "--dest", "com.lumaq.parvel", "--object-path",
                "/com/lumaq/parvel", "--method", "org.gtk.Actions.Activate", "menu", "[<'check-update'>]", "{}" });
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(asked) << "the application's menu action could not be reached";

    std::vector<Window> dialogs;
    ASSERT_TRUE(test_x11::wait_until(
        [&] {
            dialogs = test_x11::viewable_windows_of(
                screen.display(), DefaultRootWindow(screen.display()), pid, "Parvel 更新");
            return !dialogs.empty();
        },
        std::chrono::seconds(60)))
        << "no confirmation appeared";
    // "稍后" has the focus; the next button is "更新并重启".
    XSetInputFocus(screen.display(), dialogs.front(), RevertToParent, CurrentTime);
    XSync(screen.display(), False);
    screen::press_key(screen.display(), XK_Right);
    screen::press_key(screen.display(), XK_space);

    ASSERT_TRUE(test_x11::wait_until(
        [&] { return fs::exists(marker) && !read_file(marker).empty(); }, std::chrono::seconds(90)))
        << "the new version did not run; asked: " << server.requests().size();
    EXPECT_EQ(read_file(marker), std::to_string(pid) + " 0.3.21 --e2e-argument\n")
        << "the same process, with its own arguments";
    std::optional<support::ExitStatus> status;
    EXPECT_TRUE(test_x11::wait_until(
        [&] {
            auto waited = child.value().try_wait();
            if (!waited.is_error() && waited.value())
                status = *waited.value();
            return status.has_value();
        },
        std::chrono::seconds(30)));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(read_file(root / "resources" / "version.txt"), "0.3.21");
    EXPECT_EQ(server.count("/package.tar.gz"), 1u);
    EXPECT_EQ(std::distance(fs::directory_iterator(root.parent_path()), fs::directory_iterator()), 1)
        << "no staging folder left";
}
