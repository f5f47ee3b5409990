/*
 * Calls the host's commands through the shell fixture as pages in named windows would call them.
 * It checks the answers, the failure texts, and what the fake platform records: windows, opened
 * URLs, revealed paths, delivered events and the exit code. The cases cover showing and hiding
 * windows, opened links, guards on URLs, folders and pages, app info and quitting, phase and step
 * events, choosing remote or loopback homes, the saved-list limit, and sign-out and removal. Where
 * a test listens for events, pump follows page_listen before any command runs.
 */
#include "local_home/home_phase.h"
#include "local_home/home_status.h"
#include "shell/saved_homes.h"
#include "shell/texts.h"
#include "shell_fixture.h"
#include "support/stderr_pipe.h"

#include "backend/server_list.h"

#include <sys/utsname.h>

namespace fs = std::filesystem;

TEST_F(ShellFixture, ShowWindowCreatesThenShowsWithEvent)
{
    open_window("welcome");
    platform.page_listen("welcome", "window://shown");
    platform.pump();

    EXPECT_TRUE(ok("welcome", "show_window", { { "name", "prefs" } }).is_null());
    auto const* prefs = platform.window("prefs");
    ASSERT_NE(prefs, nullptr);
    EXPECT_EQ(prefs->url, platform::app_page_url("shell/index.html"));
    EXPECT_EQ(prefs->title, "偏好设置");
    EXPECT_EQ(prefs->size, (platform::Size { 900, 680 }));
    EXPECT_EQ(prefs->min_size, (platform::Size { 720, 540 }));
    EXPECT_TRUE(events("welcome").empty()) << "a new window is not announced";

    ASSERT_FALSE(platform.hide_window("prefs").is_error());
    EXPECT_TRUE(ok("welcome", "show_window", { { "name", "prefs" } }).is_null());
    EXPECT_TRUE(platform.window("prefs")->visible);
    EXPECT_TRUE(platform.window("prefs")->focused);
    EXPECT_EQ(events("welcome"), (std::vector<std::pair<std::string, Json>> { { "window://shown", "prefs" } }));

    // show_window fails for an unknown name, while hide_window accepts an unknown name, main, or
    // another window without complaint.
    EXPECT_EQ(failure("welcome", "show_window", { { "name", "popover" } }), "没有这个窗口");
    EXPECT_TRUE(ok("welcome", "hide_window", { { "name", "popover" } }).is_null());
    EXPECT_TRUE(ok("welcome", "hide_window", { { "name", "main" } }).is_null());
    EXPECT_TRUE(ok("prefs", "hide_window", { { "name", "welcome" } }).is_null());
    // The welcome window was hidden by a call from prefs, so one window can hide another.
    EXPECT_FALSE(platform.window("welcome")->visible);
}

// A shell window allows navigation within the app's own pages, hash routes included, and cancels
// navigation to any outside address.
TEST_F(ShellFixture, ShellWindowsStayOnAppPages)
{
    ASSERT_FALSE(local_home::show_shell_window(services, "welcome").is_error());
    EXPECT_EQ(platform.window("welcome")->title, "Parvel");
    EXPECT_EQ(platform.fire_navigation("welcome", { platform::app_page_url("shell/index.html#/add") }),
        platform::NavigationVerdict::Allow);
    EXPECT_EQ(platform.fire_navigation("welcome", { "https://example.com/" }), platform::NavigationVerdict::Cancel);
}

// The welcome mode is a one-shot slot: welcome_add sets it to add and opens the welcome window,
// the first take returns it, and the second take returns null.
TEST_F(ShellFixture, WelcomeModeIsTakenOnce)
{
    open_window("prefs");
    EXPECT_TRUE(ok("prefs", "welcome_add").is_null());
    EXPECT_NE(platform.window("welcome"), nullptr);
    EXPECT_EQ(ok("welcome", "welcome_mode_take"), "add");
    EXPECT_TRUE(ok("welcome", "welcome_mode_take").is_null());
}

TEST_F(ShellFixture, OpenedLinks)
{
    shell::handle_opened_link(services, "parvel://pair?server=https://h.example:8443/&link=abcdefgh2345");
    EXPECT_EQ(computers_windows, 1);
    // The pair link is parsed into a server and a code, with the server's trailing slash dropped
    // and the code upper-cased.
    EXPECT_EQ(state.take_pending_pair_link(), (local_home::PairLink { "https://h.example:8443", "ABCDEFGH2345" }));

    // A link the shell does not recognise opens no welcome window.
    shell::handle_opened_link(services, "parvel://nothing");
    EXPECT_EQ(platform.window("welcome"), nullptr);

    open_window("prefs");
    platform.page_listen("prefs", "link://pending");
    platform.pump();
    // Surrounding spaces are trimmed, and the scheme and host match in any letter case. The stored
    // link keeps its own case, as link_take shows.
    shell::handle_opened_link(services, " PARVEL://Connect?server=https://h.example ");
    EXPECT_NE(platform.window("welcome"), nullptr);
    EXPECT_EQ(events("prefs"), (std::vector<std::pair<std::string, Json>> { { "link://pending", nullptr } }));
    // prefs gets null here; only the welcome window takes the pending link, and only once.
    EXPECT_TRUE(ok("prefs", "link_take").is_null());
    EXPECT_EQ(ok("welcome", "link_take"), "PARVEL://Connect?server=https://h.example");
    EXPECT_TRUE(ok("welcome", "link_take").is_null());

    // A computers window that cannot open says so on standard error; the link waits for it.
    services.hooks.open_computers_window
        = []() -> Result<void> { return Error::make(ErrorCode::Failed, "窗口打不开", "no display"); };
    StderrPipe captured;
    shell::handle_opened_link(services, "parvel://pair?server=https://h.example&link=ABCDEFGH2345");
    EXPECT_EQ(captured.finish(), "无法打开连接的电脑窗口: 窗口打不开 (Failed: no display)\n");
    // The pair link stays pending after the failure, so a later computers window can still take
    // it.
    EXPECT_TRUE(state.take_pending_pair_link());
}

TEST_F(ShellFixture, OpenExternalAndTailscale)
{
    open_window("prefs");
    struct Refusal {
        char const* url;
        char const* text;
    };
    // There are two texts: one for input with no usable address (unparsable, empty, or a scheme
    // without a host) and one for any scheme that is not a web address, in any letter case.
    Refusal const refusals[] = {
        { "not an address", "地址不对" },
        { "", "地址不对" },
        { "https://", "地址不对" },
        { "file:///etc/passwd", "只能打开网页地址" },
        { "javascript:alert(1)", "只能打开网页地址" },
        { "JavaScript:alert(1)", "只能打开网页地址" },
        { "mailto:someone@example.com", "只能打开网页地址" },
        { "data:text/html,hello", "只能打开网页地址" },
    };
    for (auto const& r : refusals) {
        SCOPED_TRACE(r.url);
        EXPECT_EQ(failure("prefs", "open_external", { { "url", r.url } }), r.text);
    }
    EXPECT_TRUE(ok("prefs", "open_external", { { "url", "https://example.com/a?b=1" } }).is_null());
    // A null page and app both open the download page, and https opens the DNS admin page, as the
    // list of opened URLs below shows.
    EXPECT_TRUE(ok("prefs", "tailscale_open", { { "page", nullptr } }).is_null());
    EXPECT_TRUE(ok("prefs", "tailscale_open", { { "page", "app" } }).is_null());
    EXPECT_TRUE(ok("prefs", "tailscale_open", { { "page", "https" } }).is_null());
    EXPECT_EQ(platform.opened_urls(),
        (std::vector<std::string> { "https://example.com/a?b=1", "https://tailscale.com/download",
            "https://tailscale.com/download", "https://login.tailscale.com/admin/dns" }));

    // When the opener fails, open_external answers with some non-empty text; the test does not pin
    // its wording.
    platform.fail_opener(true);
    auto refused = failure("prefs", "open_external", { { "url", "https://example.com/" } });
    EXPECT_TRUE(refused.is_string() && !refused.get<std::string>().empty());
}

TEST_F(ShellFixture, RevealFolderOnlyInsideTheDataFolder)
{
    fs::create_directories(data_dir() / "backups");
    fs::create_directories(scratch / "outside");
    // A symlink inside the data folder points outside it, to check that links are followed before
    // the inside test.
    fs::create_directory_symlink(scratch / "outside", data_dir() / "escape");
    open_window("prefs");
    struct Case {
        std::string name;
        std::string path;
        Json expected;
    };
    // Paths are resolved before the check, so a path with dot-dot that comes back inside is
    // accepted. A path that does not exist gets the missing text even if it lies outside, as the
    // sibling case shows.
    Case const cases[] = {
        { "a folder inside", (data_dir() / "backups").string(), nullptr },
        { "the data folder itself", data_dir().string(), nullptr },
        { "with dot-dot back inside", (data_dir() / "backups" / ".." / "backups").string(), nullptr },
        { "missing", (data_dir() / "nope").string(), "没有这个文件夹" },
        { "outside", (scratch / "outside").string(), "只能显示 App 自己的数据" },
        { "a link inside pointing outside", (data_dir() / "escape").string(), "只能显示 App 自己的数据" },
        { "a sibling with the same prefix", (scratch / "data2").string(), "没有这个文件夹" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call("prefs", "reveal_folder", { { "path", c.path } }).value, c.expected);
    }
    // Only the three accepted paths reach the platform, each in canonical form, so the dot-dot
    // path is revealed as the plain backups folder.
    EXPECT_EQ(platform.revealed_paths(),
        (std::vector<fs::path> {
            fs::canonical(data_dir() / "backups"), fs::canonical(data_dir()), fs::canonical(data_dir() / "backups") }));
}

TEST_F(ShellFixture, AppInfoAndQuit)
{
    open_window("welcome");
    struct utsname name { };
    ASSERT_EQ(uname(&name), 0);
    auto info = ok("welcome", "app_info");
    // The arch comes from the machine field of uname; system and graphics are null in this
    // environment.
    EXPECT_EQ(info,
        (Json { { "version", app.version_text() }, { "os", "linux" }, { "arch", std::string(name.machine) },
            { "system", nullptr }, { "graphics", nullptr } }));
    EXPECT_EQ(platform.exit_code(), std::nullopt);
    open_window("live", "http://127.0.0.1:4000/");
    // A live window, whose page comes from a web address, may not use host commands such as
    // quit_app, and the exit code stays unset.
    EXPECT_EQ(failure("live", "quit_app"), "这个窗口不能使用宿主命令");
    EXPECT_EQ(platform.exit_code(), std::nullopt);
    EXPECT_TRUE(ok("welcome", "quit_app").is_null());
    // quit_app from an app page sets exit code 0.
    EXPECT_EQ(platform.exit_code(), 0);
}

TEST_F(ShellFixture, PhaseAndStepEvents)
{
    open_window("welcome");
    platform.page_listen("welcome", "local-server://status");
    platform.page_listen("welcome", "local-server://step");
    platform.pump();
    local_home::set_local_home_phase(services, "running");
    local_home::emit_install_step(services, "database", "active");
    local_home::emit_install_step(services, "reach", "warn", Json { { "reason", "serve" } });
    EXPECT_EQ(state.phase(), "running");
    auto delivered = events("welcome");
    ASSERT_FALSE(delivered.empty());
    // The shell's own status object, as local_server_status answers it, but for its number.
    auto expected_status = local_home::build_local_home_status(services);
    EXPECT_EQ(delivered[0].second.at("phase"), "running");
    // The delivered status was built before this one, so its sequence number is lower. Both
    // numbers are erased before the whole objects are compared.
    EXPECT_LT(delivered[0].second.at("sequence"), expected_status.at("sequence"));
    delivered[0].second.erase("sequence");
    expected_status.erase("sequence");
    EXPECT_EQ(delivered,
        (std::vector<std::pair<std::string, Json>> {
            { "local-server://status", expected_status },
            { "local-server://step", { { "step", "database" }, { "state", "active" } } },
            { "local-server://step",
                { { "step", "reach" }, { "state", "warn" }, { "reason", { { "reason", "serve" } } } } },
        }));
}

TEST_F(ShellFixture, ChoosingRemoteAndLoopbackHomes)
{
    open_window("prefs");
    // Plain http is refused unless the host is on this computer.
    EXPECT_EQ(failure("prefs", "server_choose", { { "server", "http://example.com" } }),
        "只能打开 https 地址，或这台电脑上的 http 地址");
    // The origin is normalised (host lower-cased, trailing slash dropped), so both choices save a
    // single entry.
    EXPECT_TRUE(ok("prefs", "server_choose", { { "server", "https://Home.Example.com:8443/" }, { "page", nullptr } })
                    .is_null());
    EXPECT_TRUE(ok("prefs", "server_choose", { { "server", "https://home.example.com:8443" }, { "page", "/org/a" } })
                    .is_null());
    EXPECT_EQ(ok("prefs", "servers_get"),
        (Json { { "current", "https://home.example.com:8443" }, { "servers", { "https://home.example.com:8443" } } }));
    // A null page opens the origin's root with a slash, and a given page is appended to the
    // origin.
    EXPECT_EQ(live_urls,
        (std::vector<std::string> { "https://home.example.com:8443/", "https://home.example.com:8443/org/a" }));
    EXPECT_EQ(live_address, "https://home.example.com:8443");
    // A remote home reports live port 0.
    EXPECT_EQ(live_port, 0);
    ASSERT_FALSE(grants.empty());
    // The newest grant pairs the normalised origin with the website-data name the test expects for
    // it.
    EXPECT_EQ(grants.back(),
        (std::pair<std::string, std::string> {
            "https://home.example.com:8443", "dev-live-https---home-example-com-8443" }));

    // No local home installed: a localhost address opens directly, without a grant.
    live_urls.clear();
    grants.clear();
    EXPECT_TRUE(ok("prefs", "server_choose", { { "server", "http://localhost:8123" }, { "page", "/x" } }).is_null());
    EXPECT_EQ(live_urls, (std::vector<std::string> { "http://localhost:8123/x" }));
    EXPECT_EQ(live_address, "http://localhost:8123");
    EXPECT_TRUE(grants.empty());
    EXPECT_EQ(connect_workers, 0);

    // A page must start with a single slash and hold no newline or backslash. The 513-character
    // page built below is refused as well.
    for (auto const* page : { "x", "//evil.example/", "/a\nb", "/a\\b" }) {
        SCOPED_TRACE(page);
        EXPECT_EQ(
            failure("prefs", "server_choose", { { "server", "https://h.example" }, { "page", page } }), "页面地址不对");
    }
    EXPECT_EQ(failure("prefs", "server_choose",
                  { { "server", "https://h.example" }, { "page", "/" + std::string(512, 'a') } }),
        "页面地址不对");
}

// The saved list holds at most fifty entries. Choosing a listed entry still works, a new
// fifty-first is refused and opens nothing, and current stays the earlier choice.
TEST_F(ShellFixture, FiftySavedHomesAtMost)
{
    backend::ServerList list;
    for (int i = 0; i < 50; ++i)
        list.servers.push_back("https://h" + std::to_string(i) + ".example");
    ASSERT_FALSE(backend::save_server_list(config_dir(), list).is_error());
    open_window("prefs");
    EXPECT_TRUE(ok("prefs", "server_choose", { { "server", "https://h7.example" } }).is_null());
    EXPECT_EQ(
        failure("prefs", "server_choose", { { "server", "https://new.example" } }), "列表里的服务太多了，先移除一些");
    EXPECT_EQ(live_urls, (std::vector<std::string> { "https://h7.example/" }));
    EXPECT_EQ(ok("prefs", "servers_get")["current"], "https://h7.example");
}

TEST_F(ShellFixture, ChoosingThisComputersHomeWhileStoppedStartsIt)
{
    fs::create_directories(data_dir() / "home"); // installed by the fallback record
    open_window("prefs");
    // The home's folder exists but nothing runs, so choosing a loopback address spawns one connect
    // worker and opens no live window yet.
    EXPECT_TRUE(ok("prefs", "server_choose", { { "server", "http://127.0.0.1:9" }, { "page", "/ignored" } }).is_null());
    EXPECT_EQ(connect_workers, 1);
    EXPECT_TRUE(live_urls.empty());
}

TEST_F(ShellFixture, RemoveAndSignOut)
{
    open_window("prefs");
    EXPECT_TRUE(ok("prefs", "server_choose", { { "server", "https://a.example" } }).is_null());
    EXPECT_TRUE(ok("prefs", "server_choose", { { "server", "https://b.example" } }).is_null());
    open_window("live", "https://b.example/");

    EXPECT_TRUE(ok("prefs", "server_sign_out", { { "server", "https://a.example" } }).is_null());
    // Signing out of a home that is not the live one runs no script in the live window. An
    // unparsable server is accepted with no effect either.
    EXPECT_TRUE(platform.window("live")->evaluated_scripts.empty());
    EXPECT_TRUE(ok("prefs", "server_sign_out", { { "server", "not an origin" } }).is_null());
    // The server is matched after normalisation, so B.example with a slash signs out the live
    // b.example window through one script run in its page.
    EXPECT_TRUE(ok("prefs", "server_sign_out", { { "server", "https://B.example/" } }).is_null());
    EXPECT_EQ(platform.window("live")->evaluated_scripts,
        (std::vector<std::string> {
            "fetch('/api/auth/sign-out',{method:'POST'}).finally(()=>location.replace('/login'))" }));

    EXPECT_TRUE(ok("prefs", "server_remove", { { "server", "https://a.example" } }).is_null());
    // Removing a home that is not live leaves the live address alone; removing the live one clears
    // it.
    EXPECT_EQ(live_address, "https://b.example");
    EXPECT_TRUE(ok("prefs", "server_remove", { { "server", "https://b.example" } }).is_null());
    EXPECT_EQ(live_address, "");
    // current is null once the list is empty.
    EXPECT_EQ(ok("prefs", "servers_get"), (Json { { "current", nullptr }, { "servers", Json::array() } }));
}
