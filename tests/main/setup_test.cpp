/*
 * Drives the application's setup and run events on the LiveApp fixture, each test with a LiveApp
 * of its own. setup_app is checked for the first window it opens from the saved local state and
 * server list, for the folder modes it leaves, and, under the production identifier, for how it
 * fails without the packaged runtime. The app menu is checked for its items per identifier and for
 * what those items open. Run events are checked for where links go, what re-activation brings back
 * and that exit stops the home. Cases that leave a worker running pump until it ends, since the
 * worker borrows states that go away with the case.
 */
#include "backend/local_state.h"
#include "backend/server_list.h"
#include "local_home/home_lifecycle.h"
#include "local_home/lifecycle_clock.h"
#include "main/app_menu.h"
#include "main/live_fixture.h"
#include "main/run_events.h"
#include "main/setup.h"
#include "main/startup.h"
#include "support/stderr_pipe.h"
#include <algorithm>
#include <functional>

#include <signal.h>

#include <fstream>

using namespace app;
namespace fs = std::filesystem;

namespace {

// Saves a local state in which only these four fields are set, in the fixture's config folder;
// held_until is in the milliseconds of local_home::system_now_ms. A failed save ends only this
// helper, though the failure still counts against the test.
void save_local(
    LiveApp& live, bool installed, bool run, bool held = false, std::optional<std::uint64_t> held_until = std::nullopt)
{
    backend::LocalState state;
    state.installed = installed;
    state.run = run;
    state.held = held;
    state.held_until = held_until;
    ASSERT_FALSE(backend::save_local_state(live.home.config_dir(), state).is_error());
}

// True when some line of text begins with start; each search begins at offset 0 or just after a
// newline. In "x\nFailed to…", the match is at offset 2. A last line without a newline is still
// checked, and empty text never matches.
bool has_line_starting(std::string const& text, std::string const& start)
{
    std::size_t line = 0;
    while (line < text.size()) {
        if (text.compare(line, start.size(), start) == 0)
            return true;
        auto end = text.find('\n', line);
        if (end == std::string::npos)
            break;
        line = end + 1;
    }
    return false;
}

// Flattens a submenu to its item ids, with "-" for any entry that is not a MenuItem, so the
// expected lists show where the separators fall.
std::vector<std::string> menu_ids(platform::Submenu const& menu)
{
    std::vector<std::string> ids;
    for (auto const& entry : menu.entries) {
        if (auto const* item = std::get_if<platform::MenuItem>(&entry))
            ids.push_back(item->id);
        else
            ids.push_back("-");
    }
    return ids;
}

}

TEST(Setup, LocalHomeStartsOnTheStartingPageAndShowsTheLiveWindow)
{
    LiveApp live;
    live.home.write_control(nlohmann::json::object());
    // Installed and set to run, so setup opens the main window on the starting page instead of the
    // welcome window.
    save_local(live, true, true);
    ASSERT_FALSE(setup_app(live.app).is_error());
    auto const* main = live.platform.window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->url, "parvel-app://localhost/starting.html");
    EXPECT_EQ(main->title, "Parvel");
    // Framed as the live window that takes its place, so the window does not change its look.
    EXPECT_EQ(main->options.frame, platform::WindowFrame::PageTitleArea);
    // The live window replaces main once the home is up, which may take up to a minute here; main
    // is gone by then.
    ASSERT_TRUE(live.pump_until([&] { return live.platform.has_window("live"); }, std::chrono::seconds(60)));
    EXPECT_EQ(live.platform.window("live")->options.frame, platform::WindowFrame::PageTitleArea);
    EXPECT_FALSE(live.platform.has_window("main"));
    EXPECT_EQ(live.phase(), "running");
    // The fixture runs under the development identifier, whose submenu title
    // AppMenu.ItemsPerIdentifier checks as well.
    ASSERT_TRUE(live.platform.app_menu());
    EXPECT_EQ(live.platform.app_menu()->title, "开发版");
    EXPECT_TRUE(live.platform.capabilities().allows(
        "welcome", "parvel-app://localhost/shell/index.html", platform::FrameworkAction::Listen));
    // The starting page follows the status wherever it shows.
    EXPECT_TRUE(live.platform.capabilities().allows(
        "main", "parvel-app://localhost/starting.html", platform::FrameworkAction::Listen));
    EXPECT_TRUE(live.platform.capabilities().allows(
        "live", "parvel-app://localhost/starting.html", platform::FrameworkAction::Listen));
}

// Folders left at 0755 are narrowed to owner-only (0700) by setup.
TEST(Setup, NarrowsFoldersThatAnEarlierVersionLeftOpen)
{
    LiveApp live;
    for (auto const& folder : { live.home.config_dir(), live.home.data_dir() }) {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms(0755));
    }
    ASSERT_FALSE(setup_app(live.app).is_error());
    for (auto const& folder : { live.home.config_dir(), live.home.data_dir() }) {
        SCOPED_TRACE(folder.string());
        EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    }
}

TEST(Setup, StartTargetCases)
{
    enum class First { Main, Welcome, Remote };
    struct Case {
        char const* name;
        std::function<void(LiveApp&)> prepare;
        First first;
    };
    // One second in the past, so a hold that ends at this point has already ended and the case
    // starts like an unheld home.
    auto const past = local_home::system_now_ms() - 1000;
    Case const cases[] = {
        { "hold ended", [&](LiveApp& live) { save_local(live, true, true, true, past); }, First::Main },
        { "held without end", [](LiveApp& live) { save_local(live, true, true, true); }, First::Welcome },
        { "not set to run", [](LiveApp& live) { save_local(live, true, false); }, First::Welcome },
        { "no records but a home folder",
            [](LiveApp& live) {
                // With no state record, an existing home folder alone is enough for setup to start
                // the local home.
                fs::remove(live.home.config_dir() / backend::local_state_file_name);
                fs::create_directories(live.home.data_dir() / "home");
            },
            First::Main },
        { "nothing at all", [](LiveApp& live) { fs::remove(live.home.config_dir() / backend::local_state_file_name); },
            First::Welcome },
        { "saved remote home",
            [](LiveApp& live) {
                save_local(live, true, true);
                ASSERT_FALSE(backend::save_server_list(
                    live.home.config_dir(), { "https://remote.example", { "https://remote.example" } })
                                 .is_error());
            },
            First::Remote },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        LiveApp live;
        // No home starts: without the runtime the connect worker reads backend.json, whose error
        // it shows in the starting window's title, so the test sees the worker start and end.
        fs::remove(live.home.runtime());
        fs::create_directories(live.home.config_dir());
        // The python here is relative, which is the error the connect worker puts into the main
        // window's title.
        std::ofstream(live.home.config_dir() / "backend.json") << R"({"python":"python3","source":"/src"})";
        c.prepare(live);
        auto outcome = setup_app(live.app);
        ASSERT_FALSE(outcome.is_error()) << outcome.error().user_text;
        // A single pump, so the windows setup asked for exist before they are counted.
        live.platform.pump();
        // Exactly one of the three windows opens, chosen by the case.
        EXPECT_EQ(live.platform.has_window("main"), c.first == First::Main);
        EXPECT_EQ(live.platform.has_window("welcome"), c.first == First::Welcome);
        EXPECT_EQ(live.platform.has_window("live"), c.first == First::Remote);
        if (c.first == First::Main) {
            // Without the packaged runtime a development build shows the preview page.
            EXPECT_EQ(live.platform.window("main")->url, "parvel-app://localhost/index.html?lang=zh-Hans");
            // The connect worker runs on its own thread and may already have put its failure
            // into the title.
            std::string const failed_title = "Parvel · 没有连上后端：backend.json 的 python 必须是绝对路径";
            auto const title = live.platform.window("main")->title;
            // The worker races this check, so either title may be showing at this point.
            EXPECT_TRUE(title == "Parvel Dev · 界面预览" || title == failed_title) << title;
            // Whatever is written to standard error while the failure arrives is captured and
            // dropped, keeping it out of the test output.
            testing::internal::CaptureStderr();
            EXPECT_TRUE(live.pump_until([&] { return live.platform.window("main")->title == failed_title; }));
            (void)testing::internal::GetCapturedStderr();
            // The worker borrows the states that go away with this case: it must have ended.
            EXPECT_TRUE(
                live.pump_until([&] { return live.platform.workers().running(local_home::connect_worker_name) == 0; }));
        }
        if (c.first == First::Remote) {
            // The window's address has a trailing slash, while the saved live address keeps the
            // server list's form.
            EXPECT_EQ(live.platform.window("live")->url, "https://remote.example/");
            EXPECT_EQ(live.states.get<LiveAddress>().get_live_address(), "https://remote.example");
        }
    }
}

// Standard error carries the sentence, as whoever started the program reads it.
TEST(Setup, ProductionBuildNeedsItsPackagedRuntime)
{
    // The production identifier, which requires the packaged runtime.
    LiveApp live("com.lumaq.parvel");
    save_local(live, true, true);
    fs::remove(live.home.runtime());
    // Only the handlers are installed here; platform.start runs setup, so its failure goes through
    // the real exit path with code 1 and no windows left.
    install_handlers(live.app);
    StderrPipe captured;
    live.platform.start();
    auto const err = captured.finish();
    EXPECT_EQ(live.platform.exit_code(), 1);
    EXPECT_TRUE(has_line_starting(err, "Failed to setup app: 正式版缺少随包后端，请重新安装 Parvel (NotFound")) << err;
    EXPECT_TRUE(live.platform.window_labels().empty());
}

// The canary enrollment link under an identifier that has no canary channel.
TEST(RunEvents, AnEnrollmentWindowThatCannotOpenSaysWhyOnStandardError)
{
    LiveApp live;
    StderrPipe captured;
    handle_run_event(live.app,
        { .kind = platform::RunEvent::Kind::OpenUrls,
            .urls = { "parvel-update://enroll" },
            .has_visible_window = false });
    auto const err = captured.finish();
    // The whole of standard error must be this one line.
    EXPECT_EQ(err, "无法打开设备登记窗口: 当前安装形式不支持灰度更新。 (Unsupported)\n");
    EXPECT_FALSE(live.platform.has_window("gray-enrollment"));
}

TEST(AppMenu, ItemsPerIdentifier)
{
    // true builds the production submenu and false the development one; their item sets differ, as
    // do the stable item's labels.
    auto production = build_app_submenu(true);
    EXPECT_EQ(production.title, "工作区");
    EXPECT_EQ(menu_ids(production),
        (std::vector<std::string> { "connect", "models", "computers", "-", "settings", "welcome", "move-out", "move-in",
            "-", "versions", "check-update", "stable" }));
    auto development = build_app_submenu(false);
    EXPECT_EQ(development.title, "开发版");
    EXPECT_EQ(menu_ids(development),
        (std::vector<std::string> { "connect", "models", "computers", "-", "desktop", "characters", "settings",
            "welcome", "move-out", "move-in", "preferences", "-", "versions", "stable", "releases" }));
    // Returns an empty string when no item has that id.
    auto label_of = [](platform::Submenu const& menu, std::string const& id) {
        for (auto const& entry : menu.entries) {
            if (auto const* item = std::get_if<platform::MenuItem>(&entry); item && item->id == id)
                return item->label;
        }
        return std::string {};
    };
    EXPECT_EQ(label_of(production, "stable"), "下载最新版本…");
    EXPECT_EQ(label_of(development, "stable"), "公开稳定版下载…");
    EXPECT_EQ(label_of(development, "move-out"), "搬家：导出并停用这里…");
}

TEST(AppMenu, ItemsOpenTheirWindowsAndPages)
{
    LiveApp live;
    live.off_main([&] {
        handle_menu_event(live.app, "desktop");
        handle_menu_event(live.app, "stable");
        handle_menu_event(live.app, "releases");
        handle_menu_event(live.app, "check-update"); // not under this identifier
        return 0;
    });
    // The desktop item opens the main window with the preview title.
    ASSERT_TRUE(live.platform.has_window("main"));
    EXPECT_EQ(live.platform.window("main")->title, "Parvel Dev · 界面预览");
    // stable opens the releases page's /latest address and releases the page itself, in that
    // order; check-update adds nothing.
    EXPECT_EQ(live.platform.opened_urls(),
        (std::vector<std::string> { std::string(releases_page) + "/latest", std::string(releases_page) }));

    testing::internal::CaptureStderr();
    live.off_main([&] {
        handle_menu_event(live.app, "versions");
        handle_menu_event(live.app, "computers");
        return 0;
    });
    auto err = testing::internal::GetCapturedStderr();
    // Both windows open, with nothing to say on standard error.
    EXPECT_EQ(err, "");
    ASSERT_TRUE(live.platform.has_window("versions"));
    EXPECT_EQ(live.platform.window("versions")->title, "Parvel · 版本管理");
    ASSERT_TRUE(live.platform.has_window("computers"));
    EXPECT_EQ(live.platform.window("computers")->title, "连接的电脑");
}

TEST(RunEvents, LinksReactivationAndExit)
{
    struct Case {
        char const* url;
        bool enrollment;
    };
    Case const cases[] = {
        { "parvel-update://enroll", true },
        { "PARVEL-UPDATE://Enroll", true },
        { "parvel-update://enroll/", false },
        { "parvel-update://enroll?x=1", false },
        { "parvel://pair?server=https://h.example&link=ABCDEFGHIJKL", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        // Scheme and host match without regard to case, and nothing may follow: a trailing slash
        // or a query makes it some other link.
        EXPECT_EQ(is_enrollment_link(c.url), c.enrollment);
    }

    LiveApp live;
    live.home.write_control(nlohmann::json::object());

    // Links go to the desktop client's host: a pairing link waits for the computers page, a connect link for
    // the welcome window, which is shown.
    testing::internal::CaptureStderr();
    handle_run_event(live.app,
        { .kind = platform::RunEvent::Kind::OpenUrls,
            .urls = { "parvel://pair?server=https%3A%2F%2Fh.example&link=ABCDEFGHJKLM", "parvel://connect?x=1" },
            .has_visible_window = false });
    (void)testing::internal::GetCapturedStderr();
    auto& host = live.states.get<shell::HostState>();
    auto pair = host.take_pending_pair_link();
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->server, "https://h.example");
    EXPECT_EQ(host.take_pending_link(), "parvel://connect?x=1");
    ASSERT_TRUE(live.platform.has_window("computers")) << "the pairing link opens the computers window";
    EXPECT_EQ(live.platform.window("computers")->title, "连接的电脑");
    // Both windows are destroyed so the re-activation below finds no window to bring back.
    ASSERT_FALSE(live.platform.destroy_window("computers").is_error());
    ASSERT_TRUE(live.platform.has_window("welcome"));
    ASSERT_FALSE(live.platform.destroy_window("welcome").is_error());

    // Re-activation: with no window to bring back the welcome window opens (it carries the menu and
    // its Quit); the hidden live window comes back.
    handle_run_event(live.app, { .kind = platform::RunEvent::Kind::Reopen, .urls = {}, .has_visible_window = false });
    EXPECT_EQ(live.platform.window_labels(), std::vector<std::string> { "welcome" });
    EXPECT_TRUE(live.platform.window("welcome")->visible);
    ASSERT_FALSE(
        live.off_main([&] { return local_home::connect_local_home(live.services(), local_home::OpenWindow::Yes); })
            .is_error());
    ASSERT_TRUE(live.pump_until([&] { return live.platform.has_window("live"); }));
    // Hidden and minimized, so the second re-activation must show, restore and focus it.
    ASSERT_FALSE(live.platform.hide_window("live").is_error());
    live.platform.set_minimized("live", true);
    handle_run_event(live.app, { .kind = platform::RunEvent::Kind::Reopen, .urls = {}, .has_visible_window = false });
    EXPECT_TRUE(live.platform.window("live")->visible);
    EXPECT_FALSE(live.platform.window("live")->minimized);
    EXPECT_TRUE(live.platform.window("live")->focused);

    // Exit stops the home: its process, by the stand-in's record of its start (the connector's
    // start-up pass may have spent its pairing ticket by now).
    std::uint32_t pid = 0;
    for (auto const& start : live.home.events("start")) {
        if (start.value("mode", "") == "server")
            pid = start.value("pid", 0u);
    }
    ASSERT_NE(pid, 0u);
    // Signal 0 only checks that the process exists; afterwards the check fails once exit has
    // stopped it.
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);
    handle_run_event(live.app, { .kind = platform::RunEvent::Kind::Exit });
    // Exit also clears the backend's record of the running home's port.
    EXPECT_FALSE(live.states.get<backend::Backend>().running_home_port());
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
}
