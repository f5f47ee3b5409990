/*
 * Checks the live window's helpers and its behaviour on the headless platform. It covers the
 * scripts injected at document start, which page URLs count as the local home, and where home
 * downloads may land and how the Downloads folder is found. It also checks that open_live_window
 * keeps a single "live" window and removes the "main" starting window, and which framework actions
 * the live origin's capability grants. Pure helpers are checked through case tables, where
 * SCOPED_TRACE names the failing row. The window and download tests build a LiveApp, whose
 * StandInHome root gives each test its own folders.
 */
#include "main/live_fixture.h"
#include "main/live_window.h"

#include <fstream>

using namespace app;

// The script is an immediately invoked function whose two arguments are the platform name and the
// desktop open-code flag, so its tail fixes how both are quoted; each listed line must appear
// verbatim inside the frozen descriptor object.
TEST(LiveWindowScripts, DescriptorNamesThisPlatform)
{
    auto script = desktop_metadata_script("linux", false);
    EXPECT_TRUE(script.starts_with("((platform, desktopOpenCode) => {\n// Appearance metadata"));
    EXPECT_TRUE(script.ends_with("\n});\n\n})(\"linux\", false);"));
    for (auto line : { "window.__quellinDesktop = window.__parvelDesktop = Object.freeze({\n", "  platform,\n",
             "  personalCodexHandoff: platform === \"linux\",\n", "  renderer: \"gpu\",\n",
             "  personalOpenCodeHandoff: platform === \"linux\",\n",
             "  personalOpenCodeDesktopHandoff: desktopOpenCode,\n" }) {
        SCOPED_TRACE(line);
        EXPECT_NE(script.find(line), std::string::npos);
    }
    // Only the second argument changes between the two calls, and it reaches the closing argument
    // list unquoted as true.
    EXPECT_TRUE(desktop_metadata_script("linux", true).ends_with("})(\"linux\", true);"));

    // The update-check snippet is compared byte for byte, indentation included, and the origin is
    // interpolated as a quoted string.
    EXPECT_EQ(native_update_check_script("http://127.0.0.1:8123"),
        "if (window.location.origin === \"http://127.0.0.1:8123\") {\n"
        "                window.__parvelNativeUpdateCheck = true;\n"
        "                window.dispatchEvent(new Event('parvel:native-update-check-availability'));\n"
        "            }");
}

TEST(LiveWindowScripts, LocalHomeUrlNeedsItAsTheLiveAddress)
{
    std::string const local = "http://127.0.0.1:8123";
    struct Case {
        char const* name;
        char const* page;
        std::string live;
        std::string backend;
        bool expected;
    };
    Case const cases[] = {
        { "local page, any path", "http://127.0.0.1:8123/org/x/settings/about?q=1", local, local, true },
        { "remote live address", "http://127.0.0.1:8123/", "https://home.example", local, false },
        { "live address on localhost", "http://127.0.0.1:8123/", "http://localhost:8123", local, false },
        { "page on another port", "http://127.0.0.1:8124/", local, local, false },
        { "backend not loopback", "https://home.example/", "https://home.example", "https://home.example", false },
        { "short backend", "http://a/", "http://a", "http://a", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_local_home_url(c.page, c.live, c.backend), c.expected);
    }
}

// A URL is accepted only in the form origin/api/computers/downloads/ plus exactly 32 lowercase hex
// digits, on the live home's port, with no query or fragment. A downloads folder must also be
// known, and the suggested name must not already exist there.
TEST(LiveWindowDownloads, OnlyHomeDownloadsIntoAnEmptyPlaceInDownloads)
{
    StandInHome scratch;
    auto downloads = scratch.root() / "Downloads";
    std::filesystem::create_directories(downloads);
    // taken.txt exists before the cases run, so the file exists row is refused rather than
    // overwriting it.
    std::ofstream(downloads / "taken.txt") << "x";
    LiveAddress live;
    live.set_live_home_address(8123);
    // 32 'a' characters form a valid lowercase hex id; each later row breaks one trait of it, such
    // as length, case, port or path.
    std::string const hex(32, 'a');
    std::string const good = "http://127.0.0.1:8123/api/computers/downloads/" + hex;

    struct Case {
        char const* name;
        std::string url;
        std::string name_given;
        std::optional<std::filesystem::path> dir;
        bool accepted;
    };
    Case const cases[] = {
        { "home download", good, "report.txt", downloads, true },
        { "uppercase hex", "http://127.0.0.1:8123/api/computers/downloads/" + std::string(31, 'a') + "A", "r.txt",
            downloads, false },
        { "31 digits", "http://127.0.0.1:8123/api/computers/downloads/" + std::string(31, 'a'), "r.txt", downloads,
            false },
        { "33 digits", "http://127.0.0.1:8123/api/computers/downloads/" + std::string(33, 'a'), "r.txt", downloads,
            false },
        { "query", good + "?x=1", "r.txt", downloads, false },
        { "fragment", good + "#x", "r.txt", downloads, false },
        { "other port", "http://127.0.0.1:8124/api/computers/downloads/" + hex, "r.txt", downloads, false },
        { "other path", "http://127.0.0.1:8123/api/other/" + hex, "r.txt", downloads, false },
        { "file exists", good, "taken.txt", downloads, false },
        { "no downloads folder", good, "r.txt", std::nullopt, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto destination = decide_live_download(live, c.dir, { c.url, c.name_given });
        EXPECT_EQ(destination.has_value(), c.accepted);
        if (destination) {
            // An accepted download always lands directly in the given folder under the suggested
            // name, e.g. Downloads/report.txt.
            EXPECT_EQ(destination->string(), (downloads / c.name_given).string());
        }
    }
    // Clearing the live address with an empty origin and port 0 makes even the good URL fail, so
    // acceptance depends on the current live address and not only on the URL's shape.
    live.set_live_address("", 0);
    EXPECT_FALSE(decide_live_download(live, downloads, { good, "r.txt" }));
}

TEST(LiveWindowDownloads, DownloadsFolderFromUserDirs)
{
    struct Case {
        char const* name;
        char const* text;
        std::optional<std::filesystem::path> expected;
    };
    // The rows parse user-dirs.dirs text with /home/u as home. $HOME expands to it and an absolute
    // path is kept. A value that is the home folder itself, a missing XDG_DOWNLOAD_DIR entry or a
    // relative path gives no folder. Comment lines and other entries are skipped.
    Case const cases[] = {
        { "home relative", "# c\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n",
            "/home/u/下载" },
        { "absolute", "XDG_DOWNLOAD_DIR=\"/data/dl\"\n", "/data/dl" },
        { "home itself", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt },
        { "missing", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", std::nullopt },
        { "relative", "XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = download_dir_from_user_dirs(c.text, "/home/u");
        // ASSERT rather than EXPECT, so found and expected are both set before either is
        // dereferenced below.
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (found) {
            EXPECT_EQ(found->string(), c.expected->string());
        }
    }
}

// A desktop without user-dirs.dirs (or one that names no Downloads folder) still downloads: into
// ~/Downloads, made on the first download; a folder the desktop names wins.
TEST(LiveWindowDownloads, DefaultsToDownloadsInTheHomeFolder)
{
    LiveApp live;
    // Clearing the fixture's downloads_dir makes resolve_downloads_dir fall back to the
    // environment, which the test points at folders inside the install root.
    live.states.get<LiveSettings>().downloads_dir.reset();
    auto const home = live.home.root() / "user";
    auto const config = live.home.root() / "xdg-config";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(config);
    auto saved = [](char const* name) {
        return std::getenv(name) ? std::optional<std::string>(std::getenv(name)) : std::nullopt;
    };
    auto restore = [](char const* name, std::optional<std::string> const& value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    };
    // HOME and XDG_CONFIG_HOME are process-wide, so their previous values are kept and put back
    // once the download below has fired.
    auto const saved_home = saved("HOME"), saved_config = saved("XDG_CONFIG_HOME");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);

    struct Case {
        char const* name;
        std::optional<std::string> user_dirs;
        std::filesystem::path expected;
    };
    // Every row without a usable download entry falls back to home/Downloads, including the one
    // naming $HOME itself; only a real named folder wins.
    Case const cases[] = {
        { "no user-dirs.dirs", std::nullopt, home / "Downloads" },
        { "no download entry", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", home / "Downloads" },
        { "download folder disabled", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", home / "Downloads" },
        { "named folder", "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n", home / "下载" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from a config folder without user-dirs.dirs; filesystem::remove returns
        // false instead of failing when the file is already absent.
        std::filesystem::remove(config / "user-dirs.dirs");
        if (c.user_dirs)
            std::ofstream(config / "user-dirs.dirs") << *c.user_dirs;
        EXPECT_EQ(resolve_downloads_dir(live.app), std::optional<std::filesystem::path>(c.expected));
    }

    // The live window takes the folder when it is made, and makes it for the first download.
    std::filesystem::remove(config / "user-dirs.dirs");
    // The live address must be the local home on 8123 before the window opens, or the download URL
    // below would not belong to the live home and would be refused.
    live.states.get<LiveAddress>().set_live_home_address(8123);
    ASSERT_FALSE(open_live_window(live.app, "http://127.0.0.1:8123/").is_error());
    live.platform.pump();
    // The Downloads folder does not exist before this call, so its existence afterwards shows that
    // the live window made it for this first download.
    auto destination = live.platform.fire_download(
        "live", "http://127.0.0.1:8123/api/computers/downloads/" + std::string(32, 'b'), "report.txt");
    restore("HOME", saved_home);
    restore("XDG_CONFIG_HOME", saved_config);
    EXPECT_EQ(destination, std::optional<std::filesystem::path>(home / "Downloads" / "report.txt"));
    EXPECT_TRUE(std::filesystem::is_directory(home / "Downloads"));
}

TEST(LiveWindow, ShowsOnlyTheLatestAddressAndReplacesTheStartingWindow)
{
    LiveApp live;
    // A starting window labelled main exists first, so the test can see that opening the live
    // window removes it.
    ASSERT_FALSE(
        live.platform.create_window({ .label = "main", .url = "parvel-app://localhost/starting.html", .title = "" })
            .is_error());
    auto& address = live.states.get<LiveAddress>();
    // Each open_live_window call follows the matching live address. Both calls run before a single
    // pump, and only the second URL remains on the one live window.
    address.set_live_address("https://one.example", 0);
    ASSERT_FALSE(open_live_window(live.app, "https://one.example/a").is_error());
    address.set_live_address("https://two.example", 0);
    ASSERT_FALSE(open_live_window(live.app, "https://two.example/b").is_error());
    live.platform.pump();

    auto const* window = live.platform.window("live");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->url, "https://two.example/b");
    EXPECT_EQ(window->title, "Parvel");
    EXPECT_EQ(window->size, (platform::Size { 1440, 960 }));
    EXPECT_EQ(window->min_size, (platform::Size { 900, 600 }));
    EXPECT_EQ(window->options.frame, platform::WindowFrame::PageTitleArea);
    ASSERT_FALSE(window->options.document_start_scripts.empty());
    // The first document-start script is the metadata script for linux with the desktop open-code
    // flag off.
    EXPECT_TRUE(window->options.document_start_scripts[0].ends_with("})(\"linux\", false);"));
    EXPECT_FALSE(live.platform.has_window("main"));

    // A later address re-points the same window.
    address.set_live_address("https://three.example", 0);
    // A third address and URL re-point the same window: its URL changes and the platform still
    // holds just one window label.
    ASSERT_FALSE(open_live_window(live.app, "https://three.example/c").is_error());
    live.platform.pump();
    EXPECT_EQ(live.platform.window("live")->url, "https://three.example/c");
    EXPECT_EQ(live.platform.window_labels().size(), 1u);
}

TEST(LiveWindow, GrantsDraggingToTheLiveOriginOnly)
{
    // The capability is built for one origin. Checked under window label live, it allows dragging
    // and maximize toggling from any path on that origin. It does not allow another port, another
    // window label or the Listen action.
    auto capability = live_origin_capability("http://127.0.0.1:8123", "dev-live-window-8123");
    platform::CapabilityRegistry registry;
    ASSERT_FALSE(registry.add(capability).is_error());
    EXPECT_TRUE(registry.allows("live", "http://127.0.0.1:8123/org/x/home", platform::FrameworkAction::StartDragging));
    EXPECT_TRUE(registry.allows("live", "http://127.0.0.1:8123/", platform::FrameworkAction::ToggleMaximize));
    EXPECT_FALSE(registry.allows("live", "http://127.0.0.1:8124/", platform::FrameworkAction::StartDragging));
    EXPECT_FALSE(registry.allows("welcome", "http://127.0.0.1:8123/", platform::FrameworkAction::StartDragging));
    EXPECT_FALSE(registry.allows("live", "http://127.0.0.1:8123/", platform::FrameworkAction::Listen));
}
