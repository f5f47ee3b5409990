/*
 * Runs the release tool script on a staged root and checks what it writes. The manifest must parse
 * for this build target, and the package must verify against the signing key for 0.3.21 but not
 * for 0.3.22. install_package then installs it with files and links intact and set-id bits
 * cleared. Last, the tool must refuse a version it is given with a "v" prefix.
 */
#include "stable_update/https_server.h"
#include "stable_update/install_root.h"
#include "stable_update/package_verification.h"
#include "stable_update/stable_manifest.h"
#include "stable_update/update_fixtures.h"
#include "stable_update/updater_settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace stable_update;
using namespace update_fixtures;
namespace fs = std::filesystem;

// The release tool's package and manifest are what the updater accepts and installs.
TEST(ReleaseTool, PackagesSignsAndDescribesAStagedRoot)
{
    TempFolder folder;
    auto staged = folder.path() / "stage";
    write_file(staged / "bin" / "parvel-desktop-dev", "#!/bin/sh\necho 0.3.21\n", 0755);
    // A set-user-id file: install_package refuses entries with set-id bits, so the install below
    // succeeds only if the tool strips them.
    write_file(staged / "bin" / "helper", "x", 04755);
    write_file(staged / "resources" / "web" / "index.html", "<p>0.3.21</p>");
    fs::create_symlink("web/index.html", staged / "resources" / "start");
    auto key = make_key(folder.path(), "release");
    ASSERT_FALSE(key.public_base64.empty());

    std::string output;
    auto const out = folder.path() / "out";
    // Arguments: the staged folder, the version, the secret key file, the output folder and the
    // base URL the manifest's package URL is built from.
    ASSERT_TRUE(
        test_https::run({ std::string(PARVEL_SOURCE_DIR) + "/tools/make-update-package", staged.string(), "0.3.21",
                            key.secret_file.string(), out.string(), "https://downloads.example.net/parvel" },
            &output))
        << output;
    auto manifest = parse_manifest(read_file(out / "latest.json"), build_target());
    ASSERT_FALSE(manifest.is_error());
    EXPECT_EQ(manifest.value().version, "0.3.21");
    auto const name = "parvel-desktop-0.3.21-" + build_target() + ".tar.gz";
    // The package URL is the base URL, a slash and the file name made of the version and the build
    // target.
    EXPECT_EQ(manifest.value().url, "https://downloads.example.net/parvel/" + name);
    auto const package = read_file(out / name);
    auto expected = [](std::string version) {
        return ExpectedPackage {
            .version = version, .file_name = package_file_name(version), .require_signed_version = true
        };
    };
    EXPECT_FALSE(verify_package(key.public_base64, manifest.value().signature, package, expected("0.3.21")).is_error());
    EXPECT_TRUE(verify_package(key.public_base64, manifest.value().signature, package, expected("0.3.22")).is_error());

    auto root = folder.path() / "install" / "parvel-desktop";
    // An existing root for the package to replace.
    write_file(root / "bin" / "parvel-desktop-dev", "old", 0755);
    auto installed = install_package(package, root);
    ASSERT_FALSE(installed.is_error()) << installed.error().detail;
    EXPECT_EQ(read_file(root / "resources" / "web" / "index.html"), "<p>0.3.21</p>");
    EXPECT_EQ(fs::read_symlink(root / "resources" / "start"), "web/index.html");
    struct stat info { };
    ASSERT_EQ(::stat((root / "bin" / "helper").c_str(), &info), 0);
    // 06000 masks the set-user-id and set-group-id bits of the installed helper.
    EXPECT_EQ(info.st_mode & 06000, 0u) << "set-id bits are cleared in the package";

    // A version the updater could not compare is refused before anything is made.
    EXPECT_FALSE(test_https::run({ std::string(PARVEL_SOURCE_DIR) + "/tools/make-update-package", staged.string(),
        "v0.3.21", key.secret_file.string(), out.string() }));
}
