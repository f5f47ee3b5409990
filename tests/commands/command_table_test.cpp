/*
 * Exercises the whole command table through a Dispatcher built by build_command_table, with a test
 * body for every command and a runner that runs each task on the spot, so every answer is ready
 * when invoke returns. One test compares the table's names with the commands the application's
 * pages call, read from their scripts, and with a fixed list of host commands. The other tests
 * send calls from various CallingWindow labels and URLs to see which windows each command refuses,
 * how each command reads its arguments, and what stub and failing bodies answer. BusyFlags is
 * checked after the calls to show that refused calls left no operation marked busy.
 */
#include "commands/command_table.h"

#include "commands/dispatcher.h"
#include "commands/texts.h"
#include "test_bodies.h"
#include "test_calls.h"
#include "test_windows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>

using namespace commands;
using commands::testing::is_test_app_local_url;
using commands::testing::window;
using Json = nlohmann::json;

namespace {

// The names of the commands that the application's own pages call, read from their scripts:
// `quoted` also takes every quoted name, for rows a page names before calling them.
std::set<std::string> names_in_pages(bool quoted)
{
    // called captures a name given as the first string argument of invoke(, call( or ask(.
    // any_name captures any quoted lowercase word with at least one underscore, so "show" is
    // skipped but "show_window" is taken.
    std::regex const called(R"re((?:invoke|call|ask)\(\s*"([a-z_]+)")re");
    std::regex const any_name(R"re("([a-z]+(?:_[a-z]+)+)")re");
    std::set<std::string> names;
    // Walks PARVEL_SOURCE_DIR/pages recursively and reads each .js file whole into one string;
    // files with other extensions are skipped.
    for (auto const& entry :
        std::filesystem::recursive_directory_iterator(std::filesystem::path(PARVEL_SOURCE_DIR) / "pages")) {
        if (entry.path().extension() != ".js")
            continue;
        std::ifstream file(entry.path());
        std::string const script((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // Group 1 of either pattern is the bare name without its quotes.
        for (std::sregex_iterator it(script.begin(), script.end(), quoted ? any_name : called), end; it != end; ++it)
            names.insert((*it)[1].str());
    }
    return names;
}

// Commands served to the home's web interface rather than to one of the application's pages. Each
// must be a row of the table, and the window tests expect each to refuse the application's own
// windows.
std::set<std::string> const host_commands = {
    "app_info",
    "quit_app",
    "link_take",
    "servers_get",
    "keep_running",
    "show_window",
    "hide_window",
    "welcome_add",
    "welcome_mode_take",
    "open_external",
    "reveal_folder",
    "server_choose",
    "server_remove",
    "server_sign_out",
    "tailscale_open",
    "site_fetch",
    "runner_add",
    "pair_link_info",
    "local_server_status",
    "local_server_start",
    "local_server_stop",
    "local_server_restart",
    "local_server_cancel",
    "local_server_erase",
    "local_server_reach_stop",
    "local_server_backups_set",
    "local_server_backup",
    "local_server_diagnostics",
    "notify",
    "notch_info",
    "network_ask",
    "autostart_get",
    "autostart_set",
    "setup_state_get",
    "setup_state_set",
    "privacy_open",
    "open_system_settings",
    "local_server_sync",
    "local_server_usage",
    "notify_site_set",
    "workspaces_get",
    "this_mac_listening",
    "this_mac_reply",
    "app_menu_set",
    "notch_set",
    "notch_place",
    "update_install",
    "update_cancel",
    "tray_visible",
    "set_tray_state",
    "runner_remove",
    "runner_send",
    "runners_list",
    "pair_ask",
    "disk_access",
    "screen_request",
    "screen_access",
    "pick_folder",
    "discover",
    "tailscale_status",
    "local_server_install",
    "local_server_reach",
    "local_server_restore",
};

// Arguments that every command of the table can read.
Json full_arguments()
{
    // Optional keys such as page, minutes and copyTo are null, which optional kinds read as none.
    // input and choice are empty objects, so any Record kind accepts them.
    return Json {
        { "name", "welcome" },
        { "url", "https://example.com/" },
        { "path", "/nowhere" },
        { "server", "https://h.example" },
        { "page", nullptr },
        { "forget", false },
        { "minutes", nullptr },
        { "nightly", true },
        { "copyTo", nullptr },
        { "input", Json::object() },
        { "choice", Json::object() },
        { "on", true },
        { "file", "x" },
        { "registrationId", "r" },
        { "origin", "https://h.example" },
        { "previewId", "p" },
        { "code", "c" },
        { "operation", "list" },
        { "enabled", true },
        { "share", false },
    };
}

}

class CommandTableTest : public ::testing::Test {
protected:
    // The dispatcher is emplaced into an optional so a fresh one is built for each test. The
    // runner lambda calls each task at once, so blocking work finishes inside the call.
    void SetUp() override
    {
        dispatcher.emplace(build_command_table(commands::testing::with_every_body({}), is_test_app_local_url), busy,
            [](std::string const&, std::function<void()> task) { task(); });
    }

    platform::Answer invoke(std::string const& name, Json args, CallingWindow from)
    {
        return commands::testing::answer_at_once(*dispatcher, name, std::move(args), std::move(from));
    }

    // The tests read these flags after their calls to check that no refused call left one set.
    BusyFlags busy;
    std::optional<Dispatcher> dispatcher;
};

TEST_F(CommandTableTest, EveryCallerFindsItsCommand)
{
    auto names = dispatcher->names();
    std::set<std::string> const rows(names.begin(), names.end());
    // names() could list a row twice, and the set drops duplicates, so equal sizes mean each name
    // appears once.
    EXPECT_EQ(rows.size(), names.size()) << "each command once";

    // Every name passed to invoke, call or ask must be a row. The looser quoted scan then lets a
    // row count as used when a page only names it as a string.
    auto const called = names_in_pages(false);
    ASSERT_FALSE(called.empty());
    for (auto const& name : called)
        EXPECT_TRUE(rows.contains(name)) << "a page calls " << name;
    // Every row serves a caller: the home's web interface (the host commands) or one of our pages.
    auto const named = names_in_pages(true);
    for (auto const& name : rows)
        EXPECT_TRUE(host_commands.contains(name) || named.contains(name)) << "no page calls " << name;
    for (auto const& name : host_commands)
        EXPECT_TRUE(rows.contains(name)) << name;

    // Each of the three long-running local server commands carries its own busy flag.
    EXPECT_EQ(dispatcher->find("local_server_install")->busy, BusyFlag::Install);
    EXPECT_EQ(dispatcher->find("local_server_reach")->busy, BusyFlag::Reach);
    EXPECT_EQ(dispatcher->find("local_server_restore")->busy, BusyFlag::Restore);
}

TEST_F(CommandTableTest, HostCommandsRefuseEveryOtherWindow)
{
    // None of these is the host window: the shell and cover pages, the computers page and a
    // loopback http page must all get not_host_window for every host command.
    CallingWindow const refused[] = {
        window("main", "app://localhost/shell/index.html"),
        window("computers", "app://localhost/computers.html"),
        window("live", "http://127.0.0.1:4321/"),
        window("prefs", "app://localhost/shell/cover.html"),
    };
    for (auto const& name : host_commands) {
        for (auto const& from : refused) {
            SCOPED_TRACE(name + " from " + from.label + " " + from.url);
            auto answer = invoke(name, full_arguments(), from);
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(answer.value, texts::not_host_window);
        }
    }
    // A call refused on its window must not set any busy flag, including install_cancel.
    EXPECT_FALSE(busy.install_busy || busy.reach_busy || busy.restore_busy || busy.install_cancel);
}

TEST_F(CommandTableTest, StartingPageReachesOnlyWhatItShows)
{
    // starting.html may reach only these three host commands. Their answer is whatever the body
    // gives, so the test only checks that it is not the window refusal.
    std::set<std::string> const starting_commands = { "local_server_status", "local_server_start", "show_window" };
    CallingWindow const starting[] = {
        window("main", "app://localhost/starting.html"),
        window("live", "app://localhost/starting.html"),
    };
    // The starting page URL must match exactly: a query, a fragment, the computers label, or the
    // same path over loopback http are all refused.
    CallingWindow const refused[] = {
        window("main", "app://localhost/starting.html?x=1"),
        window("live", "app://localhost/starting.html#x"),
        window("computers", "app://localhost/starting.html"),
        window("live", "http://127.0.0.1:4321/starting.html"),
    };
    for (auto const& name : host_commands) {
        for (auto const& from : starting) {
            SCOPED_TRACE(name + " from " + from.label + " " + from.url);
            auto answer = invoke(name, full_arguments(), from);
            if (starting_commands.contains(name))
                EXPECT_NE(answer.value, texts::not_host_window);
            else
                EXPECT_EQ(answer.value, texts::not_host_window);
        }
    }
    for (auto const& name : starting_commands) {
        for (auto const& from : refused) {
            SCOPED_TRACE(name + " from " + from.label + " " + from.url);
            EXPECT_EQ(invoke(name, full_arguments(), from).value, texts::not_host_window);
        }
    }
}

TEST_F(CommandTableTest, StubsAnswerNullOnlyForShellWindows)
{
    // For the welcome and prefs labels on the shell page, these stubs answer ok with null and
    // ignore their arguments, even ones of the wrong type. A fragment in the shell URL is still
    // accepted.
    for (auto const* label : { "welcome", "prefs" }) {
        for (auto const& name :
            { "notify", "screen_access", "disk_access", "runners_list", "pick_folder", "notch_place" }) {
            SCOPED_TRACE(std::string(name) + " from " + label);
            // Whatever the page sends along is not read.
            auto answer = invoke(
                name, Json { { "title", 3 }, { "width", "x" } }, window(label, "app://localhost/shell/index.html#/x"));
            EXPECT_TRUE(answer.ok);
            EXPECT_TRUE(answer.value.is_null());
        }
        // workspaces_get answers an empty array even when the arguments are a bare string, so it
        // reads no key.
        auto workspaces = invoke("workspaces_get", "raw", window(label, "app://localhost/shell/index.html"));
        EXPECT_EQ(workspaces.value, Json::array());
    }
    // A loopback page is refused before any stub can answer.
    EXPECT_EQ(invoke("notify", Json::object(), window("live", "http://127.0.0.1:1/")).value, texts::not_host_window);

    struct Fixed {
        std::string_view name;
        std::string_view text;
    };
    // These stubs fail with fixed texts when called from the prefs window, whatever request fields
    // are sent.
    for (auto const& [name, text] : { Fixed { "site_fetch", texts::site_fetch_unavailable },
             Fixed { "runner_add", texts::runner_add_unavailable }, Fixed { "pair_link_info", "unreachable" } }) {
        SCOPED_TRACE(name);
        auto answer = invoke(std::string(name),
            Json { { "server", "s" }, { "method", "GET" }, { "path", "/" }, { "body", nullptr } },
            commands::testing::prefs());
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, text);
    }
}

TEST_F(CommandTableTest, ArgumentsAreReadAsTheCommandDeclares)
{
    struct Case {
        std::string_view name;
        std::string command;
        Json args;
        std::string_view error_key; // empty: the arguments pass (the body may still answer)
    };
    // Keys are matched by exact name: copy_to is simply unknown and passes, while copyTo set to 3
    // is refused. forget is read before minutes, so forget names the error.
    Case const cases[] = {
        { "stop, minutes missing", "local_server_stop", Json { { "forget", true } }, "" },
        { "stop, minutes 1.5", "local_server_stop", Json::parse(R"({"forget":true,"minutes":1.5})"), "minutes" },
        { "stop, minutes -5", "local_server_stop", Json::parse(R"({"forget":true,"minutes":-5})"), "minutes" },
        { "stop, minutes \"30\"", "local_server_stop", Json::parse(R"({"forget":true,"minutes":"30"})"), "minutes" },
        { "stop, forget \"yes\" is read first", "local_server_stop", Json::parse(R"({"forget":"yes","minutes":1.5})"),
            "forget" },
        { "backups, copy_to is not copyTo", "local_server_backups_set",
            Json { { "nightly", true }, { "copy_to", "/x" } }, "" },
        { "backups, copyTo 3", "local_server_backups_set", Json { { "nightly", true }, { "copyTo", 3 } }, "copyTo" },
        { "reveal, path missing", "reveal_folder", Json::object(), "path" },
        { "reveal, path null", "reveal_folder", Json { { "path", nullptr } }, "path" },
        { "choose, page null", "server_choose", Json { { "server", "https://h.example" }, { "page", nullptr } }, "" },
        { "install, choice reach text", "local_server_install", Json { { "choice", { { "reach", "yes" } } } },
            "choice" },
        { "install, choice name number", "local_server_install", Json { { "choice", { { "name", 1 } } } }, "choice" },
        { "folder settings, folderId 1", "computer_folder_settings",
            Json { { "registrationId", "r" }, { "operation", "list" }, { "folderId", 1 } }, "folderId" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // computer_folder_settings is called from the computers page; every other case comes from
        // the prefs window.
        auto from = c.command == "computer_folder_settings" ? window("computers", "app://localhost/computers.html")
                                                            : commands::testing::prefs();
        auto answer = invoke(c.command, c.args, from);
        if (c.error_key.empty()) {
            // A passing case may still fail in its body, so only an answer that starts with the
            // argument error prefix counts against it.
            EXPECT_FALSE(!answer.ok && answer.value.get<std::string>().starts_with("invalid args")) << answer.value;
        } else {
            ASSERT_FALSE(answer.ok);
            // A refusal starts with invalid args followed by the backtick-quoted key that failed.
            EXPECT_TRUE(answer.value.get<std::string>().starts_with("invalid args `" + std::string(c.error_key) + "`"))
                << answer.value;
        }
    }
    // local_server_install refused on its choice must not leave the install flag set.
    EXPECT_FALSE(busy.install_busy);
}

TEST_F(CommandTableTest, OtherWindowChecks)
{
    struct Case {
        std::string command;
        CallingWindow from;
        Json expected;
    };
    auto computers = window("computers", "app://localhost/computers.html");
    auto versions = window("versions", "app://localhost/versions.html");
    auto enrollment = window("gray-enrollment", "app://localhost/gray-enrollment.html");
    // Each page-bound command refuses the wrong window with its own text. pair_link_take from the
    // computers window gets past the check and reaches the test's placeholder body, and
    // gray_update_enroll from versions answers unavailable.
    Case const cases[] = {
        { "computers_open", window("welcome", "app://localhost/shell/index.html"), texts::only_prefs_opens_computers },
        { "computers_get", commands::testing::prefs(), texts::not_computers_window },
        { "pair_link_take", commands::testing::prefs(), texts::not_computers_window },
        { "pair_link_take", computers, commands::testing::no_body_in_this_test("pair_link_take") },
        { "model_settings_get", computers, texts::not_model_window },
        { "gray_update_status", computers, texts::not_page_window },
        { "gray_update_check", enrollment, texts::not_page_window },
        { "gray_update_open_versions", versions, texts::not_page_window },
        { "gray_update_enroll", versions, "unavailable" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command + " from " + c.from.label);
        auto args = full_arguments();
        EXPECT_EQ(invoke(c.command, args, c.from).value, c.expected);
    }
    // gray_update_status passes the check from both version windows and reaches its body.
    for (auto const& from : { versions, enrollment })
        EXPECT_EQ(invoke("gray_update_status", {}, from).value,
            commands::testing::no_body_in_this_test("gray_update_status"));
}

// Builds its own dispatcher so that these five commands can be given bodies whose blocking work
// throws.
TEST(CommandTable, ComputerCommandsAnswerTheirOwnTextWhenTheBodyFails)
{
    struct Case {
        std::string command;
        std::string_view text;
    };
    Case const cases[] = {
        { "computers_get", "无法读取电脑状态" },
        { "computer_remove", "未能移除电脑配对" },
        { "computer_pair_confirm", "配对未完成" },
        { "computer_desktop_share", "画面分享操作未完成" },
        { "computer_browser_share", "画面分享操作未完成" },
    };
    CommandBodies bodies;
    for (auto const& c : cases) {
        // Each body accepts the call and returns blocking work that throws when run. The
        // dispatcher must turn the exception into a failed answer with the command's own text.
        bodies.async[c.command] = [](CommandInput const&) -> Result<BlockingWork> {
            return BlockingWork([]() -> Result<Json> { throw std::runtime_error("the body broke"); });
        };
    }
    BusyFlags busy;
    Dispatcher dispatcher(
        build_command_table(commands::testing::with_every_body(std::move(bodies)), is_test_app_local_url), busy,
        [](std::string const&, std::function<void()> task) { task(); });
    // These arguments have to get each call past argument reading to the throwing work; otherwise
    // the answer would be an invalid args text instead of the command's own.
    Json args = full_arguments();
    args["code"] = "ABCDEFGH2345";
    args["name"] = "书房";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        std::optional<platform::Answer> answer;
        auto call = commands::testing::call_answering_to(c.command, args,
            window("computers", "app://localhost/computers.html"),
            [&answer](platform::Answer a) { answer = std::move(a); });
        // invoke reports whether the call was taken, and the answer comes through the callback,
        // which the immediate runner has already called by the time invoke returns.
        ASSERT_TRUE(dispatcher.invoke(call));
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->value, c.text) << "never the task's own description in English";
    }
}
