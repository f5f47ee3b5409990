/*
 * Checks how app_dirs turns an environment record and an application name into configuration and
 * data folders, which inputs it rejects with which user text, that resolving writes nothing, and
 * that make_app_dirs_private leaves each folder, and a parent it had to create, at mode 0700.
 * Cases run from tables under SCOPED_TRACE, so a failure names its case.
 */
#include "support/app_dirs.h"

#include "support/scratch_dir.h"
#include "support/storage_texts.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace support;

TEST(AppDirs, ResolvesFromEnvironment)
{
    struct Case {
        std::string_view name;
        AppDirsEnvironment environment;
        std::string_view config_dir, data_dir;
    };
    // The rules pinned here: absolute XDG values replace HOME's .config and .local/share, relative
    // or empty ones are ignored, a relative or missing HOME falls back to the user database's
    // home, and no home is needed once both XDG values are set.
    Case const cases[] = {
        { "defaults below HOME", { .home = "/home/ann" }, "/home/ann/.config/com.lumaq.parvel",
            "/home/ann/.local/share/com.lumaq.parvel" },
        { "XDG folders win", { .home = "/home/ann", .xdg_config_home = "/cfg", .xdg_data_home = "/dat" },
            "/cfg/com.lumaq.parvel", "/dat/com.lumaq.parvel" },
        { "relative XDG values are ignored",
            { .home = "/home/ann", .xdg_config_home = "cfg", .xdg_data_home = "./dat" },
            "/home/ann/.config/com.lumaq.parvel", "/home/ann/.local/share/com.lumaq.parvel" },
        { "empty XDG values are ignored", { .home = "/home/ann", .xdg_config_home = "", .xdg_data_home = "" },
            "/home/ann/.config/com.lumaq.parvel", "/home/ann/.local/share/com.lumaq.parvel" },
        { "user database without HOME", { .passwd_home = "/var/lib/ann" }, "/var/lib/ann/.config/com.lumaq.parvel",
            "/var/lib/ann/.local/share/com.lumaq.parvel" },
        { "relative HOME falls back to the user database", { .home = "ann", .passwd_home = "/var/lib/ann" },
            "/var/lib/ann/.config/com.lumaq.parvel", "/var/lib/ann/.local/share/com.lumaq.parvel" },
        { "no home needed when both XDG folders are set", { .xdg_config_home = "/cfg", .xdg_data_home = "/dat" },
            "/cfg/com.lumaq.parvel", "/dat/com.lumaq.parvel" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The application name is appended to each base folder, as the expected paths show.
        auto dirs = app_dirs("com.lumaq.parvel", c.environment);
        ASSERT_FALSE(dirs.is_error()) << dirs.error().detail;
        EXPECT_EQ(dirs.value().config_dir, c.config_dir);
        EXPECT_EQ(dirs.value().data_dir, c.data_dir);
    }
}

TEST(AppDirs, UnresolvableHomeFailsWithoutTouchingFiles)
{
    ScratchDir scratch;
    struct Case {
        std::string_view name;
        AppDirsEnvironment environment;
        std::string_view expected;
    };
    // The last case sets only the configuration folder, so configuration resolves and the failure
    // reported is the data folder's.
    Case const cases[] = {
        { "no HOME and no user entry", {}, texts::config_dir_unresolved },
        { "relative HOME and no user entry", { .home = "ann" }, texts::config_dir_unresolved },
        { "configuration resolves, data does not", { .xdg_config_home = (scratch / "cfg").string() },
            texts::data_dir_unresolved },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto dirs = app_dirs("com.lumaq.parvel.dev", c.environment);
        ASSERT_TRUE(dirs.is_error());
        EXPECT_EQ(dirs.error().user_text, c.expected);
    }
    // The last case's XDG folder points into the scratch folder, so an empty scratch folder shows
    // that failed resolves created nothing.
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

TEST(AppDirs, ResolvingCreatesNothing)
{
    ScratchDir scratch;
    auto dirs = app_dirs("com.lumaq.parvel.dev", { .home = scratch.path().string() });
    ASSERT_FALSE(dirs.is_error());
    EXPECT_EQ(dirs.value().data_dir, scratch / ".local/share/com.lumaq.parvel.dev");
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

TEST(AppDirs, MakesTheFoldersPrivate)
{
    ScratchDir scratch;
    auto const base = scratch.path();
    // A folder that an earlier version created open to everyone, and one that does not exist yet.
    std::filesystem::create_directories(base / "config/app");
    std::filesystem::permissions(base / "config/app", std::filesystem::perms(0755));
    support::AppDirs const dirs { base / "config/app", base / "data/share/app" };
    ASSERT_FALSE(support::make_app_dirs_private(dirs).is_error());
    // data/share did not exist before the call and is checked as well; data itself is not. Masking
    // with 07777 keeps setuid, setgid and sticky bits in the comparison, so they must be clear
    // too.
    for (auto const& folder : { dirs.config_dir, dirs.data_dir, base / "data/share" }) {
        SCOPED_TRACE(folder.string());
        struct stat info { };
        ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
}
