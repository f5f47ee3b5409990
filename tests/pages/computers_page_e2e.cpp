// The connected-computers page in a real WebKitGTK window on the test command's virtual screen,
// served from the embedded table under its real content security policy. A scripted command
// handler stands in for the application: it answers the page's commands with canned values and
// records every call, so the tests see exactly what the page sends and what it shows.
#include "platform/app_url.h"
#include "platform/gtk/gtk_platform.h"
#include "shell_client/driven_window.h"
#include "shell_client/scripted_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace {

using Json = nlohmann::json;
using shell_client_test::Reply;
using shell_client_test::ScriptedCommands;
using namespace std::chrono_literals;

// label names the window in every PageDriver call. title is both the window title and the
// screenshot's name, and the page's document.title must match it.
constexpr char const* label = "computers";
constexpr char const* title = "连接的电脑";

// Texts from outside that would change the page if they were read as markup.
std::string const hostile_name = R"(<img src=x onerror="document.title='pwned'">书房电脑)";
// The name, origin, error and path texts are each placed where the page shows outside text: names,
// origins and error messages, and home identities or folder paths.
std::string const hostile_origin = R"(https://home.example.net/"><b>粗体</b>)";
std::string const hostile_error = R"(</p><script src="/computers.js"></script>&amp; 家拒绝了)";
std::string const hostile_path = R"(/home/u/<svg onload=alert(1)>/文档)";

// Registration ids of 32 repeated characters, used to build data-key selectors.
std::string const id_a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
std::string const id_b = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// Builds one computer entry as the page receives it: online, enabled, with idle shares and
// keychain storage, and with id filling both registrationId and homeInstanceId. A fields value
// that is not an object, such as the null that an empty {} becomes, changes nothing.
Json record(std::string const& id, Json fields)
{
    Json view = {
        { "registrationId", id },
        { "origin", "https://home.example.net" },
        { "homeInstanceId", id },
        { "connectorId", "cccccccccccccccccccccccccccccccc" },
        { "name", "书房电脑" },
        { "state", "online" },
        { "secretStorage", "keychain" },
        { "enabled", true },
        { "capabilitiesReady", false },
        { "browserShare", "idle" },
        { "desktopShare", "idle" },
    };
    // update overwrites matching keys. A field given as null therefore stays in the entry as null,
    // which the cases with an unannounced share rely on.
    if (fields.is_object())
        view.update(fields);
    return view;
}

// Wraps computers in the object form of the list reply. A null autoPairing means there is no
// automatic-pairing outcome to show.
Json listing(Json computers, Json auto_pairing = nullptr)
{
    return { { "computers", std::move(computers) }, { "autoPairing", std::move(auto_pairing) } };
}

// Serialises a value as JSON text, which the scripts below embed as a JavaScript literal.
std::string js(Json const& value)
{
    return value.dump();
}

// The cards as a person reads them: texts, buttons (disabled ones marked) and notes.
constexpr char const* read_cards = R"JS(
return Array.from(document.querySelectorAll("#computer-list .computer")).map((card) => ({
  name: card.querySelector("h3").textContent,
  badge: card.querySelector(".badge").textContent,
  lines: Array.from(card.querySelectorAll(":scope > p")).map((p) => p.textContent),
  notes: Array.from(card.querySelectorAll(".share-notes p")).map((p) => p.textContent),
  buttons: Array.from(card.querySelectorAll("button")).map((b) => (b.disabled ? "[off] " : "") + b.textContent),
}));)JS";

// Builds a wait_until condition that the element's text equals text exactly. With an empty text,
// it waits for the element to be cleared.
std::string status_is(std::string const& id, std::string const& text)
{
    return "document.getElementById(" + js(id) + ").textContent === " + js(text);
}

// Each test gets one GTK platform whose command handler is the ScriptedCommands, so every command
// the page sends is answered from its table and counted.
struct ComputersPage : testing::Test {
    std::unique_ptr<platform::GtkPlatform> app;
    ScriptedCommands commands;

    void SetUp() override
    {
        // Without an X display no window can open, so the test is skipped rather than failed.
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "no display: run under xvfb-run";
        app = shell_client_test::page_test_platform("com.lumaq.parvel.computerspagetest");
        app->set_command_handler([this](platform::CommandCall& call) { return commands.handle(call); });
        // Every test starts from these defaults: the task-browser switch reads as off and the list
        // is empty. Tests replace them before run or while it runs.
        commands.set("task_browser_enabled", Reply::ok(false));
        commands.set("computers_get", Reply::ok(listing(Json::array())));
    }

    // Opens the page and runs `drive` on a thread of its own while the loop runs; the loop ends
    // when it returns (or after the limit, which fails the test).
    void run(std::function<void(shell_client_test::PageDriver&)> const& drive)
    {
        // Driving starts once the page has finished loading and its bridge object exists.
        // Artifacts go to the build's artifact directory, and the whole drive is limited to 150
        // seconds.
        shell_client_test::drive_window(*app,
            shell_client_test::page_test_window(label, platform::app_page_url("computers.html"), title, { 760, 760 }),
            "document.readyState === 'complete' && window.__parvelBridge", PARVEL_ARTIFACT_DIR, drive, 150s);
    }

    // Clicks, or fails the test with the selector when there is nothing enabled to click.
    static void click(shell_client_test::PageDriver& page, std::string const& selector)
    {
        EXPECT_TRUE(page.click(label, selector)) << selector;
    }
    // Returns a selector for the control whose data-key is id/action. For example, key(id_a,
    // "desktop") gives [data-key="aaaa…a/desktop"].
    static std::string key(std::string const& id, std::string const& action)
    {
        return "[data-key=\"" + id + "/" + action + "\"]";
    }
};

}

TEST_F(ComputersPage, ListShowsStatesSharesAndStorageAsText)
{
    struct Case {
        std::string name;
        Json fields;
        std::string badge;
        std::string storage;
        std::vector<std::string> buttons;
        std::vector<std::string> notes;
    };
    // The storage line follows secretStorage (keychain or private file), but a disabled entry
    // shows the disabled text whatever its storage.
    std::string const keychain = "凭据保存在此开发版独立的系统钥匙串项中。";
    std::string const private_file = "降级存储：本机私有文件（0700 目录 / 0600 文件）";
    std::string const disabled = "本机配对已停用；移除这条记录可重试清理残留凭据。";
    // The cases show when share controls appear: only for an entry that is online and enabled. A
    // disabled entry offers removal alone, a stopping share shows its button disabled, a null
    // share shows no controls for it, and any state the page does not know reads as unknown.
    // Unknown states include markup and inherited object-property names such as constructor.
    std::vector<Case> const cases = {
        { "both idle", {}, "已连接 · 全能力未就绪", keychain,
            { "本机文件夹", "打开并分享专用浏览器", "打开任务浏览器", "选择并分享显示器", "分享并允许接管",
                "移除本机连接" },
            {} },
        { "sharing and taken over, private file",
            { { "secretStorage", "private_file" }, { "browserShare", "sharing" }, { "desktopShare", "controlling" } },
            "已连接 · 全能力未就绪", private_file, { "本机文件夹", "停止分享", "停止桌面接管", "移除本机连接" },
            { "专用浏览器正在分享 · 最长 5 分钟", "配对人正在接管所选显示器" } },
        { "both stopping", { { "browserShare", "stopping" }, { "desktopShare", "stopping" } }, "已连接 · 全能力未就绪",
            keychain, { "本机文件夹", "[off] 正在停止分享…", "[off] 正在停止桌面分享…", "移除本机连接" }, {} },
        { "both unavailable", { { "browserShare", "unavailable" }, { "desktopShare", "unavailable" } },
            "已连接 · 全能力未就绪", keychain,
            { "本机文件夹", "重试分享专用浏览器", "打开任务浏览器", "重试桌面分享", "分享并允许接管", "移除本机连接" },
            { "分享未能启动或已中断。请检查本机 Chromium 系浏览器、电脑连接和家的版本。",
                "桌面分享暂不可用。请确认电脑运行的是 X11 图形会话，并检查电脑连接。",
                "桌面接管需要 X11 图形会话及其输入模拟（XTest）支持。" } },
        { "a browser state without a browser label",
            { { "browserShare", "sharing_with_control" }, { "desktopShare", "sharing_with_control" } },
            "已连接 · 全能力未就绪", keychain, { "本机文件夹", "停止桌面分享", "移除本机连接" },
            { "本次显示器分享已允许配对人接管 · 最长 5 分钟" } },
        { "starting", { { "browserShare", "starting" }, { "desktopShare", "starting_with_control" } },
            "已连接 · 全能力未就绪", keychain, { "本机文件夹", "取消打开浏览器", "取消选择显示器", "移除本机连接" },
            {} },
        { "unannounced browser, read-only desktop", { { "browserShare", nullptr }, { "desktopShare", "sharing" } },
            "已连接 · 全能力未就绪", keychain, { "本机文件夹", "停止桌面分享", "移除本机连接" },
            { "所选显示器正在只读分享 · 最长 5 分钟" } },
        { "not online: no share controls", { { "state", "connecting" } }, "正在连接", keychain,
            { "本机文件夹", "移除本机连接" }, {} },
        { "disconnected", { { "state", "disconnected" }, { "browserShare", nullptr }, { "desktopShare", nullptr } },
            "当前未连接", keychain, { "本机文件夹", "移除本机连接" }, {} },
        { "replaced", { { "state", "replaced" } }, "连接已由另一进程接替", keychain, { "本机文件夹", "移除本机连接" },
            {} },
        { "error", { { "state", "error" } }, "连接不可用，请检查版本或重新配对", keychain,
            { "本机文件夹", "移除本机连接" }, {} },
        { "unknown state", { { "state", "<b>later</b>" } }, "状态未知", keychain, { "本机文件夹", "移除本机连接" },
            {} },
        { "inherited name as state", { { "state", "constructor" } }, "状态未知", keychain,
            { "本机文件夹", "移除本机连接" }, {} },
        { "disabled while online: only removal", { { "enabled", false }, { "secretStorage", "private_file" } },
            "已连接 · 全能力未就绪", disabled, { "移除本机连接" }, {} },
        { "disabled and revoked", { { "enabled", false }, { "state", "revoked" } }, "已停用", disabled,
            { "移除本机连接" }, {} },
    };
    Json computers = Json::array();
    // Each id is 30 a's plus a two-digit index, so every entry has its own id and the cards can be
    // matched by position. For example, index 3 gives ...a03 and index 12 gives ...a12.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto view = record(std::string(30, 'a') + (i < 10 ? "0" : "") + std::to_string(i), cases[i].fields);
        // The case name is appended so that each card can be matched to its case.
        view["name"] = hostile_name + " " + cases[i].name;
        view["origin"] = hostile_origin;
        view["homeInstanceId"] = hostile_path;
        computers.push_back(view);
    }
    // Automatic pairing is reported as failed, with the markup-like error as its message.
    commands.set(
        "computers_get", Reply::ok(listing(computers, { { "state", "failed" }, { "message", hostile_error } })));

    run([&](shell_client_test::PageDriver& page) {
        // Waits for exactly one card per case before reading them all at once.
        ASSERT_TRUE(page.wait_until(label,
            "document.querySelectorAll('#computer-list .computer').length === " + std::to_string(cases.size()), 20s));
        auto cards = page.value(label, read_cards);
        ASSERT_EQ(cards.size(), cases.size()) << cards.dump(2);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            auto const& c = cases[i];
            SCOPED_TRACE(c.name);
            EXPECT_EQ(cards[i]["name"], hostile_name + " " + c.name);
            EXPECT_EQ(cards[i]["badge"], c.badge);
            // A card's direct paragraphs are the origin, the home-identity line built from
            // homeInstanceId, and the storage line, in that order.
            EXPECT_EQ(cards[i]["lines"], (Json { hostile_origin, "家身份：" + hostile_path, c.storage }));
            EXPECT_EQ(cards[i]["buttons"], Json(c.buttons));
            EXPECT_EQ(cards[i]["notes"], Json(c.notes));
        }
        EXPECT_EQ(page.value(label, "return document.getElementById('auto-pairing').textContent;"), hostile_error);
        // Nothing from outside became an element, ran, or changed the document.
        EXPECT_EQ(page.value(
                      label, "return document.querySelectorAll('img, svg, b, script:not([src]), main script').length;"),
            0);
        EXPECT_EQ(page.value(label, "return document.title;"), "连接的电脑");
        EXPECT_EQ(page.value(label, "return document.documentElement.lang;"), "zh-Hans");
        // Waiting two animation frames lets the list be painted before the screenshot is taken.
        page.value(label,
            "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); return true;");
        page.screenshot(title, "computers-list");
    });
    // Every call the page made was one it may make, with no arguments for the readers.
    for (auto const& args : commands.calls("computers_get"))
        EXPECT_EQ(args, Json::object());
    // The switch is read once per page load, and this test loads the page once.
    EXPECT_EQ(commands.count("task_browser_enabled"), 1u);
}

TEST_F(ComputersPage, PollingFollowsTheListAndShowsItsErrors)
{
    run([&](shell_client_test::PageDriver& page) {
        // The first poll returns the fixture's empty list, which the page shows as its empty-list
        // text.
        EXPECT_TRUE(page.wait_until(
            label, "document.getElementById('computer-list').textContent === '尚未向任何家登记这台电脑。'", 20s));
        // A bare array is a list too; without an outcome the automatic-pairing line is empty.
        commands.set("computers_get", Reply::ok(Json::array({ record(id_a, { { "state", "connecting" } }) })));
        EXPECT_TRUE(
            page.wait_until(label, "document.querySelector('#computer-list .badge')?.textContent === '正在连接'", 10s));
        // The connector comes online: the next poll shows it, without any action.
        commands.set("computers_get",
            Reply::ok(listing(Json::array({ record(id_a, {}) }),
                { { "state", "paired" }, { "message", "已自动与本机的家配对。" } })));
        EXPECT_TRUE(page.wait_until(
            label, "document.querySelector('#computer-list .badge')?.textContent === '已连接 · 全能力未就绪'", 10s));
        // The automatic-pairing message appears on its own line, not in the main status line.
        EXPECT_TRUE(page.wait_until(label, status_is("auto-pairing", "已自动与本机的家配对。"), 10s));
        // Keyboard focus survives the rebuild of the list.
        EXPECT_TRUE(
            page.value(label, "document.querySelector('" + key(id_a, "desktop") + "').focus(); return true;") == true);
        // Call number polls + 1 is the second read from here, so at least one whole poll runs
        // after focus moved and the list has been rebuilt.
        auto const polls = commands.count("computers_get");
        ASSERT_TRUE(commands.wait_for_call("computers_get", polls + 1));
        EXPECT_TRUE(page.wait_until(label, "document.activeElement?.dataset.key === '" + id_a + "/desktop'", 5s));
        // A failed read is shown in the main status line as text; the list stays.
        commands.set("computers_get", Reply::error(hostile_error));
        EXPECT_TRUE(page.wait_until(label, status_is("status", hostile_error), 10s));
        // An error given as an object with no message text falls back to the generic retry text.
        commands.set("computers_get", Reply::error(Json { { "code", 7 } }));
        EXPECT_TRUE(page.wait_until(label, status_is("status", "操作未完成，请重试。"), 10s));
        // Through both failures, the card from the earlier list is still shown.
        EXPECT_EQ(page.value(label, "return document.querySelectorAll('#computer-list .computer').length;"), 1);
        // "刷新" reads at once: right after a poll has been shown, well before the next one.
        commands.set("computers_get", Reply::ok(listing(Json::array())));
        EXPECT_TRUE(page.wait_until(label, "document.querySelectorAll('#computer-list .computer').length === 0", 10s));
        auto const before = commands.count("computers_get");
        click(page, "#refresh");
        // Read number before is the first read after the click, and it must start within one
        // second.
        EXPECT_TRUE(commands.wait_for_call("computers_get", before, 1000ms));
    });
    // Each poll also asked for a pending pairing link, before the list.
    EXPECT_GE(commands.count("pair_link_take"), commands.count("computers_get"));
}

TEST_F(ComputersPage, AListThatCannotBeReadNoLongerSaysItIsBeingRead)
{
    // As under an identifier without computer connections: every read fails.
    std::string const refused = "应用通道与本机秘密存储不一致，未启动电脑连接";
    commands.set("computers_get", Reply::error(refused));
    run([&](shell_client_test::PageDriver& page) {
        EXPECT_TRUE(page.wait_until(label, status_is("status", refused), 20s));
        // After the first error the list must hold no text at all. If it does, the failure message
        // prints what is left.
        EXPECT_TRUE(page.wait_until(label, "document.getElementById('computer-list').textContent.trim() === ''", 5s))
            << page.value(label, "return document.getElementById('computer-list').textContent;").dump();
        // A later read that works fills the list as usual.
        commands.set("computers_get", Reply::ok(listing(Json::array())));
        // The list returns as soon as one read succeeds, with no reload of the page.
        EXPECT_TRUE(page.wait_until(
            label, "document.getElementById('computer-list').textContent === '尚未向任何家登记这台电脑。'", 10s));
    });
}

TEST_F(ComputersPage, ButtonsSendTheirCommandsAndShowTheOutcome)
{
    // There are two cards. id_a is idle, so its buttons start shares. id_b is sharing its browser
    // and under desktop takeover, so the same buttons stop them.
    commands.set("computers_get",
        Reply::ok(listing(Json::array({
            record(id_a, {}),
            record(id_b, { { "browserShare", "sharing" }, { "desktopShare", "controlling" } }),
        }))));
    struct Case {
        std::string name;
        std::string button;
        std::string command;
        Json args;
        Reply reply;
        std::string status;
    };
    // One data-key sends start or stop according to the card's state: browser sends share true for
    // id_a and false for id_b. An error shows its own text, while an error that is not a string,
    // or is empty, shows the generic retry text. A successful start or stop clears the status, and
    // a removal shows its own confirmation.
    std::vector<Case> const cases = {
        { "browser start", key(id_a, "browser"), "computer_browser_share",
            { { "registrationId", id_a }, { "share", true } }, Reply::ok(), "" },
        { "desktop start refused with a text", key(id_a, "desktop"), "computer_desktop_share",
            { { "registrationId", id_a }, { "share", true } }, Reply::error(hostile_error), hostile_error },
        { "desktop start with control, refused without a text", key(id_a, "desktop-control"), "computer_desktop_share",
            { { "registrationId", id_a }, { "share", true }, { "allowControl", true } },
            Reply::error(Json { { "code", 1 } }), "操作未完成，请重试。" },
        { "browser stop", key(id_b, "browser"), "computer_browser_share",
            { { "registrationId", id_b }, { "share", false } }, Reply::ok(), "" },
        { "takeover stop", key(id_b, "desktop"), "computer_desktop_share",
            { { "registrationId", id_b }, { "share", false } }, Reply::ok(), "" },
        { "removal", key(id_b, "remove"), "computer_remove", { { "registrationId", id_b } }, Reply::ok(),
            "已停止本机连接并删除凭据。家里的登记可由所有者另行移除。" },
        { "removal declined", key(id_a, "remove"), "computer_remove", { { "registrationId", id_a } },
            Reply::error("已取消移除"), "已取消移除" },
        { "removal failing with an empty text", key(id_a, "remove"), "computer_remove", { { "registrationId", id_a } },
            Reply::error(""), "操作未完成，请重试。" },
    };
    run([&](shell_client_test::PageDriver& page) {
        ASSERT_TRUE(page.wait_until(label, "document.querySelectorAll('#computer-list .computer').length === 2", 20s));
        for (auto const& c : cases) {
            SCOPED_TRACE(c.name);
            // Sets this case's reply before the click, so the command is answered from it.
            commands.set(c.command, c.reply);
            // A text the outcome must replace (or, for starts and stops, clear).
            page.value(label, "document.getElementById('status').textContent = '旧的状态'; return true;");
            // Counts taken before the click: the new command call is number sent, and the list
            // read that follows the action is number reads.
            auto const sent = commands.count(c.command);
            auto const reads = commands.count("computers_get");
            // An earlier action may still hold buttons disabled, so this waits until this button
            // can be clicked.
            ASSERT_TRUE(page.wait_until(label,
                "document.querySelector('" + c.button + "') && !document.querySelector('" + c.button + "').disabled",
                5s));
            click(page, c.button);
            auto args = commands.wait_for_call(c.command, sent);
            ASSERT_TRUE(args) << "no " << c.command;
            EXPECT_EQ(*args, c.args);
            EXPECT_TRUE(page.wait_until(label, status_is("status", c.status), 5s))
                << page.value(label, "return document.getElementById('status').textContent;");
            // The list is read again after the action.
            EXPECT_TRUE(commands.wait_for_call("computers_get", reads, 2000ms));
            // Exactly one call for one click.
            EXPECT_EQ(commands.count(c.command), sent + 1) << "one click, one call";
        }
    });
}

TEST_F(ComputersPage, ABusyActionHoldsTheRefreshAndTheRefreshAfterItShowsTheNewState)
{
    commands.set("computers_get", Reply::ok(listing(Json::array({ record(id_a, {}) }))));
    // hold leaves the desktop share unanswered until release, so the action stays in progress.
    commands.set("computer_desktop_share", Reply::hold());
    run([&](shell_client_test::PageDriver& page) {
        ASSERT_TRUE(page.wait_until(label, "document.querySelector('" + key(id_a, "desktop") + "')", 20s));
        click(page, key(id_a, "desktop"));
        ASSERT_TRUE(commands.wait_for_call("computer_desktop_share", 0));
        // The clicked button stays disabled while its command is open.
        EXPECT_EQ(page.value(label, "return document.querySelector('" + key(id_a, "desktop") + "').disabled;"), true);
        // A refresh that was already under way when the button was clicked may still finish.
        ASSERT_TRUE(commands.wait_for_equal_counts("pair_link_take", "computers_get"));
        // Once the two counts are equal, no poll sits between its link request and its list read,
        // so reads counts every read started before the click.
        auto const reads = commands.count("computers_get");
        // Meanwhile the other actions and "刷新" do nothing, and two polling rounds pass unread.
        click(page, key(id_a, "remove"));
        click(page, key(id_a, "browser"));
        click(page, "#refresh");
        // wait_for_call returns nothing when no read number reads starts within 3500 ms, and that
        // is what this expects.
        EXPECT_FALSE(commands.wait_for_call("computers_get", reads, 3500ms))
            << "a refresh ran while the share command was open";
        EXPECT_EQ(commands.count("computer_remove"), 0u);
        EXPECT_EQ(commands.count("computer_browser_share"), 0u);
        // No pairing-link request started either, so the whole poll is held and not only its list
        // read.
        EXPECT_EQ(commands.count("pair_link_take"), reads);

        // The next read reports the desktop as shared. Releasing the held command must bring that
        // read within one second.
        commands.set(
            "computers_get", Reply::ok(listing(Json::array({ record(id_a, { { "desktopShare", "sharing" } }) }))));
        commands.release("computer_desktop_share", Reply::ok());
        EXPECT_TRUE(commands.wait_for_call("computers_get", reads, 1000ms));
        // Read-only sharing shows the stop button and the read-only note.
        EXPECT_TRUE(page.wait_until(
            label, "document.querySelector('" + key(id_a, "desktop") + "')?.textContent === '停止桌面分享'", 5s));
        EXPECT_TRUE(page.wait_until(label,
            "document.querySelector('.share-notes').textContent === '所选显示器正在只读分享 · 最长 5 分钟'", 5s));
    });
}

// A list read already under way when an action starts and answered during it rebuilds the list:
// the running action's control stays disabled in the new list.
TEST_F(ComputersPage, AListReadDuringAnActionKeepsItsControlDisabled)
{
    commands.set("computers_get", Reply::ok(listing(Json::array({ record(id_a, {}) }))));
    commands.set("computer_desktop_share", Reply::hold());
    run([&](shell_client_test::PageDriver& page) {
        auto const desktop = key(id_a, "desktop");
        ASSERT_TRUE(page.wait_until(label, "document.querySelector('" + desktop + "')", 20s));
        // The next poll's read is held open.
        commands.set("computers_get", Reply::hold());
        auto const reads = commands.count("computers_get");
        // Waits until this poll's read has started and is held before clicking.
        ASSERT_TRUE(commands.wait_for_call("computers_get", reads));
        click(page, desktop);
        // Now two commands are open: the list read started before the click, and the share.
        ASSERT_TRUE(commands.wait_for_call("computer_desktop_share", 0));
        // The button clicked is marked, so that its successor in the rebuilt list can be told apart.
        (void)page.value(label, "document.querySelector('" + desktop + "').dataset.clicked = '1'; return true;");
        // Answering the held read rebuilds the list while the share is still open.
        commands.release("computers_get", Reply::ok(listing(Json::array({ record(id_a, {}) }))));
        // The rebuilt button lacks the mark, so this waits for the new node rather than the old
        // one.
        ASSERT_TRUE(page.wait_until(label,
            "document.querySelector('" + desktop + "') && !document.querySelector('" + desktop + "').dataset.clicked",
            5s));
        EXPECT_EQ(page.value(label, "return document.querySelector('" + desktop + "').disabled;"), true)
            << "the rebuilt list offers the running action again";
        // Releasing the share with an ordinary list reply lets the following rebuild enable the
        // button again.
        commands.set("computers_get", Reply::ok(listing(Json::array({ record(id_a, {}) }))));
        commands.release("computer_desktop_share", Reply::ok());
        EXPECT_TRUE(page.wait_until(label, "!document.querySelector('" + desktop + "').disabled", 5s));
    });
}

TEST_F(ComputersPage, TaskPanelSendsTheTaskCodeAndItsPermissions)
{
    // The card's origin is outside text, which the task panel must also show as text.
    commands.set("computers_get", Reply::ok(listing(Json::array({ record(id_a, { { "origin", hostile_origin } }) }))));
    // The code is 32 lower-case hexadecimal digits.
    std::string const code = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::string name;
        std::string typed;
        std::vector<std::string> clicks; // check boxes clicked in this order
        std::optional<Json> args; // none: refused on the page, nothing sent
        Reply reply;
        std::string status;
    };
    // Before sending, spaces and tabs are removed from a typed code and upper case is lowered, so
    // the grouped input becomes code. Anything that is not then 32 hex digits gets the same prompt
    // and sends nothing. allowControl and allowLogin are sent only while checked, and login is
    // dropped once control is unchecked after it.
    std::vector<Case> const cases = {
        { "grouped, upper case, view only", " 0123 4567 89AB CDEF\t0123 4567 89ab CDEF ", {},
            Json { { "registrationId", id_a }, { "share", true }, { "taskCode", code } }, Reply::ok(),
            "正在打开专用窗口。请在窗口输入接管卡上的站点地址。" },
        { "31 characters", code.substr(1), {}, std::nullopt, Reply::ok(), "请输入接管卡生成的一次性任务码。" },
        { "not hexadecimal", std::string(32, 'g'), { "#task-control" }, std::nullopt, Reply::ok(),
            "请输入接管卡生成的一次性任务码。" },
        { "only spaces", "   ", {}, std::nullopt, Reply::ok(), "请输入接管卡生成的一次性任务码。" },
        { "control and login, refused with a text", code, { "#task-control", "#task-login" },
            Json { { "registrationId", id_a }, { "share", true }, { "taskCode", code }, { "allowControl", true },
                { "allowLogin", true } },
            Reply::error(hostile_error), hostile_error },
        { "control only, refused without a text", code, { "#task-control" },
            Json { { "registrationId", id_a }, { "share", true }, { "taskCode", code }, { "allowControl", true } },
            Reply::error(Json::array()), "无法打开任务浏览器。" },
        { "login left over after control was taken back", code, { "#task-control", "#task-login", "#task-control" },
            Json { { "registrationId", id_a }, { "share", true }, { "taskCode", code } }, Reply::ok(),
            "正在打开专用窗口。请在窗口输入接管卡上的站点地址。" },
    };
    run([&](shell_client_test::PageDriver& page) {
        ASSERT_TRUE(page.wait_until(label, "document.querySelector('" + key(id_a, "task") + "')", 20s));
        click(page, key(id_a, "task"));
        // The panel shows the card's origin and puts focus on the code field.
        ASSERT_TRUE(page.wait_until(label, "!document.getElementById('task-panel').hidden", 5s));
        EXPECT_EQ(page.value(label, "return document.getElementById('task-origin').textContent;"), hostile_origin);
        EXPECT_EQ(page.value(label, "return document.activeElement.id;"), "task-code");
        // The login box follows the control box.
        EXPECT_FALSE(page.click(label, "#task-login")) << "the login box was enabled without control";

        for (auto const& c : cases) {
            SCOPED_TRACE(c.name);
            commands.set("computer_browser_share", c.reply);
            // A refused code keeps the boxes as they were: start each case with control off.
            page.value(label,
                "const c = document.getElementById('task-control'); if (c.checked) c.click();"
                "document.getElementById('task-status').textContent = '旧的状态'; return true;");
            auto const sent = commands.count("computer_browser_share");
            // type fills the code field; the case's check boxes are then clicked in order.
            EXPECT_TRUE(page.type(label, "#task-code", c.typed));
            for (auto const& box : c.clicks)
                click(page, box);
            click(page, "#task-open");
            EXPECT_TRUE(page.wait_until(label, status_is("task-status", c.status), 5s))
                << page.value(label, "return document.getElementById('task-status').textContent;");
            // Only an accepted code sends a call, and its arguments must match exactly.
            if (c.args) {
                auto args = commands.wait_for_call("computer_browser_share", sent, 1000ms);
                ASSERT_TRUE(args);
                EXPECT_EQ(*args, *c.args);
                // The code and the permissions are not kept for the next task.
                EXPECT_EQ(page.value(label, R"JS(
const $ = (id) => document.getElementById(id);
return [$("task-code").value, $("task-control").checked, $("task-login").checked, $("task-login").disabled, $("task-open").disabled];)JS"),
                    (Json { "", false, false, true, false }));
            }
            // A code refused on the page adds no call.
            EXPECT_EQ(commands.count("computer_browser_share"), sent + (c.args ? 1 : 0));
            // Empties the code field before the next case types into it.
            page.value(label, "document.getElementById('task-code').value = ''; return true;");
        }
        // The panel stays open until it is cancelled, through the refreshes.
        EXPECT_EQ(page.value(label, "return document.getElementById('task-panel').hidden;"), false);
        click(page, "#task-cancel");
        EXPECT_TRUE(page.wait_until(label, "document.getElementById('task-panel').hidden", 5s));
    });
}

TEST_F(ComputersPage, FolderPanelListsGrantsAndRevokesAsText)
{
    commands.set("computers_get", Reply::ok(listing(Json::array({ record(id_a, { { "origin", hostile_origin } }) }))));
    // The first grant is read-only and carries outside text in its alias and directory; the second
    // allows read and write.
    std::string const first_id = "11111111111111111111111111111111";
    Json const first = { { "folder_id", first_id }, { "alias", hostile_name }, { "directory", hostile_path },
        { "read", true }, { "write", false } };
    Json const second = { { "folder_id", "22222222222222222222222222222222" }, { "alias", "文档" },
        { "directory", "/home/u/文档" }, { "read", true }, { "write", true } };
    // A list, not a Json: a braced single Json passed as a Json is copied by clang but wrapped in
    // an array by GCC.
    auto folders = [](std::vector<Json> list) { return Json { { "ok", true }, { "folders", std::move(list) } }; };
    // The first answer, to the list request, holds both grants.
    commands.set("computer_folder_settings", Reply::ok(folders({ first, second })));

    // Each row reads as its paragraphs and buttons joined by " | ". A row with neither, such as
    // the empty-list row, reads as its whole text.
    constexpr char const* read_panel = R"JS(
return Array.from(document.querySelectorAll("#folder-list li")).map((row) =>
  Array.from(row.querySelectorAll("p, button")).map((node) => node.textContent).join(" | ") || row.textContent);)JS";
    struct Case {
        std::string name;
        std::string prepare; // script run before the click
        std::string button;
        Json args;
        Reply reply;
        Json rows;
        std::string status;
    };
    // Each operation answers with the new folder list, which replaces the rows. A refused
    // operation keeps the last rows and shows its error, and a null error shows the panel's
    // unavailable text. A grant sends both boxes as they stand, even when both are false.
    std::vector<Case> const cases = {
        { "revoke the first", "", "#folder-list li:first-child button",
            { { "registrationId", id_a }, { "operation", "revoke" }, { "folderId", first_id } },
            Reply::ok(folders({ second })), { "文档 · 读取、新建 | /home/u/文档 | 撤销授权" },
            "已撤销本机文件夹授权。" },
        { "grant read and write", "document.getElementById('folder-write').checked = true;", "#folder-choose",
            { { "registrationId", id_a }, { "operation", "grant" }, { "read", true }, { "write", true } },
            Reply::ok(folders({})), { "还没有开放的文件夹。" }, "已保存本机文件夹授权。" },
        { "grant nothing, refused with a text",
            "document.getElementById('folder-read').checked = false; document.getElementById('folder-write').checked = "
            "false;",
            "#folder-choose",
            { { "registrationId", id_a }, { "operation", "grant" }, { "read", false }, { "write", false } },
            Reply::error(hostile_error), { "还没有开放的文件夹。" }, hostile_error },
        { "grant refused without a text", "document.getElementById('folder-read').checked = true;", "#folder-choose",
            { { "registrationId", id_a }, { "operation", "grant" }, { "read", true }, { "write", false } },
            Reply::error(nullptr), { "还没有开放的文件夹。" }, "本机文件夹设置暂时不可用。" },
    };
    run([&](shell_client_test::PageDriver& page) {
        ASSERT_TRUE(page.wait_until(label, "document.querySelector('" + key(id_a, "folders") + "')", 20s));
        click(page, key(id_a, "folders"));
        // Opening the panel first asks for the list of grants for this registration.
        auto list = commands.wait_for_call("computer_folder_settings", 0);
        ASSERT_TRUE(list);
        EXPECT_EQ(*list, (Json { { "registrationId", id_a }, { "operation", "list" } }));
        ASSERT_TRUE(page.wait_until(label, "document.querySelectorAll('#folder-list li').length === 2", 5s));
        EXPECT_EQ(page.value(label, "return document.getElementById('folder-origin').textContent;"), hostile_origin);
        // A row holds the alias with a permission summary that differs for read-only and
        // read-write, then the directory, then the revoke button.
        EXPECT_EQ(page.value(label, read_panel),
            (Json { hostile_name + " · 读取 | " + hostile_path + " | 撤销授权",
                "文档 · 读取、新建 | /home/u/文档 | 撤销授权" }));
        // The grant boxes start with read on and write off.
        EXPECT_EQ(page.value(label,
                      "return [document.getElementById('folder-read').checked, "
                      "document.getElementById('folder-write').checked];"),
            (Json { true, false }));
        EXPECT_TRUE(page.wait_until(label, "document.activeElement.id === 'folder-choose'", 5s));
        EXPECT_EQ(page.value(label, "return document.querySelectorAll('img, svg').length;"), 0);

        for (auto const& c : cases) {
            SCOPED_TRACE(c.name);
            commands.set("computer_folder_settings", c.reply);
            auto const sent = commands.count("computer_folder_settings");
            // prepare sets the boxes for a grant before the old status is written.
            page.value(
                label, c.prepare + "document.getElementById('folder-status').textContent = '旧的状态'; return true;");
            click(page, c.button);
            auto args = commands.wait_for_call("computer_folder_settings", sent);
            ASSERT_TRUE(args);
            EXPECT_EQ(*args, c.args);
            EXPECT_TRUE(page.wait_until(label, status_is("folder-status", c.status), 5s))
                << page.value(label, "return document.getElementById('folder-status').textContent;");
            EXPECT_EQ(page.value(label, read_panel), c.rows);
            // The grant button is enabled again after every answer, refused or not.
            EXPECT_EQ(page.value(label, "return document.getElementById('folder-choose').disabled;"), false);
        }
        click(page, "#folder-close");
        EXPECT_TRUE(page.wait_until(label, "document.getElementById('folder-panel').hidden", 5s));
        // Closing the panel also empties its list.
        EXPECT_EQ(page.value(label, "return document.querySelectorAll('#folder-list li').length;"), 0);
    });
}

TEST_F(ComputersPage, TaskBrowserSwitchReadsAndTurns)
{
    struct Case {
        std::string name;
        Reply read;
        bool visible;
        std::optional<std::string> label; // none: the toggle stays disabled
        std::string read_status;
        std::optional<Json> set_args;
        Reply set_reply;
        std::string set_status;
    };
    // The read answer decides the section. A boolean shows it, with a label for the opposite
    // action. A non-boolean hides it. An error shows it with the toggle disabled and the
    // unavailable text. Only a readable boolean allows a click, and the click sends enabled as the
    // opposite of what was read.
    std::vector<Case> const cases = {
        { "on, turned off", Reply::ok(true), true, "关闭任务浏览器", "", Json { { "enabled", false } }, Reply::ok(),
            "" },
        { "off, turning on declined", Reply::ok(false), true, "启用任务浏览器", "", Json { { "enabled", true } },
            Reply::error("已取消启用"), "已取消启用" },
        { "off, turning on fails without a text", Reply::ok(false), true, "启用任务浏览器", "",
            Json { { "enabled", true } }, Reply::error(Json { { "code", 2 } }), "无法更改任务浏览器设置。" },
        { "no boolean", Reply::ok("yes"), false, std::nullopt, "", std::nullopt, Reply::ok(), "" },
        { "unreadable", Reply::error(hostile_error), true, std::nullopt, "任务浏览器设置暂时不可用。", std::nullopt,
            Reply::ok(), "" },
    };
    run([&](shell_client_test::PageDriver& page) {
        for (auto const& c : cases) {
            SCOPED_TRACE(c.name);
            commands.set("task_browser_enabled", c.read);
            // The page shown now is marked, so the waits below see the new load and not this one,
            // whose own read may still be on its way.
            ASSERT_EQ(page.value(label, "window.beingReplaced = true; return true;"), true);
            auto reads = commands.count("task_browser_enabled");
            // The switch is read once per load.
            (void)app->post_to_main_and_wait(
                [&] { return app->navigate(label, platform::app_page_url("computers.html")); });
            // Each new load makes one more read of the switch.
            ASSERT_TRUE(commands.wait_for_call("task_browser_enabled", reads));
            ASSERT_TRUE(page.wait_until(label, "!window.beingReplaced && document.readyState === 'complete'", 10s));
            EXPECT_TRUE(page.wait_until(
                label, std::string(c.visible ? "!" : "") + "document.getElementById('task-browser').hidden", 5s));
            auto const toggle = page.value(
                label, "const t = document.getElementById('task-browser-toggle'); return [t.disabled, t.textContent];");
            ASSERT_TRUE(toggle.is_array());
            // The toggle is disabled exactly when the case expects no label.
            EXPECT_EQ(toggle[0], !c.label.has_value());
            if (c.label) {
                EXPECT_EQ(toggle[1], *c.label);
            }
            EXPECT_EQ(
                page.value(label, "return document.getElementById('task-browser-status').textContent;"), c.read_status);
            // Cases without a setting must leave the toggle unclickable.
            if (!c.set_args) {
                EXPECT_FALSE(page.click(label, "#task-browser-toggle"));
                continue;
            }
            commands.set("task_browser_set", c.set_reply);
            // The read after the setting is held, so the test can see the toggle waiting for it.
            commands.set("task_browser_enabled", Reply::hold());
            auto const sets = commands.count("task_browser_set");
            reads = commands.count("task_browser_enabled");
            click(page, "#task-browser-toggle");
            auto args = commands.wait_for_call("task_browser_set", sets);
            ASSERT_TRUE(args);
            EXPECT_EQ(*args, *c.set_args);
            // Read again afterwards; the toggle waits for that answer.
            EXPECT_TRUE(commands.wait_for_call("task_browser_enabled", reads));
            EXPECT_EQ(page.value(label, "return document.getElementById('task-browser-toggle').disabled;"), true);
            EXPECT_TRUE(page.wait_until(label, status_is("task-browser-status", c.set_status), 5s));
            // The switch now stands where the application says.
            auto const now = c.set_args->at("enabled").get<bool>() == (c.set_reply.kind == Reply::Kind::Resolve);
            // For example, turning off with a successful reply gives false == true, so off; a
            // declined turn-on gives true == false, also off.
            commands.release("task_browser_enabled", Reply::ok(now));
            EXPECT_TRUE(page.wait_until(label,
                "!document.getElementById('task-browser-toggle').disabled && "
                "document.getElementById('task-browser-toggle').textContent === "
                    + js(now ? "关闭任务浏览器" : "启用任务浏览器"),
                5s));
        }
    });
    // Three cases reach the setting command.
    EXPECT_EQ(commands.count("task_browser_set"), 3u);
}

TEST_F(ComputersPage, PairingChecksTheHomeFirstAndTakesTheLinkCodeOnlyThen)
{
    std::string const server = "https://home.example.net";
    // Answers a pairing-link request with a server and a code. The later check without a link
    // finds the code field empty.
    commands.once("pair_link_take", Reply::ok({ { "server", server }, { "code", "ABCD-EFGH-JKLM" } }));
    // The preview carries outside text in its origin and home identity, which the confirm step
    // must show as text.
    Json const preview = { { "previewId", "pppppppppppppppppppppppppppppppp" }, { "origin", hostile_origin },
        { "homeInstanceId", hostile_path }, { "expiresIn", 300 } };
    auto value = [](std::string const& id) { return "return document.getElementById('" + id + "').value;"; };
    // step(true) holds while the confirm form is shown and the pairing form hidden; step(false)
    // holds for the reverse.
    auto step = [](bool second) {
        return std::string(second ? "!" : "") + "document.getElementById('confirm-form').hidden && "
            + (second ? "" : "!") + "document.getElementById('pair-form').hidden";
    };
    run([&](shell_client_test::PageDriver& page) {
        // The link fills the address and keeps the code back.
        std::string const filled = "已从「连接电脑」的链接填好家的地址。"
                                   "填上电脑名称，核对家的身份；配对码会在核对后填好，确认仍要你来点。";
        // At load, the link's server fills the address, but its code is held back and nothing is
        // confirmed.
        ASSERT_TRUE(page.wait_until(label, status_is("status", filled), 20s));
        EXPECT_EQ(page.value(label, value("pair-origin")), server);
        EXPECT_EQ(page.value(label, value("pair-code")), "");
        EXPECT_EQ(commands.count("computer_pair_confirm"), 0u);

        // A name of spaces only is refused before the home is asked.
        page.type(label, "#pair-name", "   ");
        click(page, "#pair-check");
        EXPECT_TRUE(page.wait_until(label, status_is("status", "请填写电脑名称。"), 5s));
        // The home was never asked for a preview.
        EXPECT_EQ(commands.count("computer_pair_preview"), 0u);

        // The checked identity is shown as text, and the link's code arrives only now.
        commands.set("computer_pair_preview", Reply::ok(preview));
        // The name's surrounding spaces are trimmed before it is shown and sent.
        page.type(label, "#pair-name", "  书房电脑 ");
        click(page, "#pair-check");
        auto asked = commands.wait_for_call("computer_pair_preview", 0);
        ASSERT_TRUE(asked);
        // The preview request sends only the origin that came from the link.
        EXPECT_EQ(*asked, (Json { { "origin", server } }));
        EXPECT_TRUE(page.wait_until(label, step(true), 5s));
        EXPECT_EQ(page.value(label,
                      "return ['confirm-origin', 'confirm-home', 'confirm-name'].map((id) => "
                      "document.getElementById(id).textContent);"),
            (Json { hostile_origin, hostile_path, "书房电脑" }));
        // The held-back code is filled only after the preview, with focus on the code field.
        EXPECT_EQ(page.value(label, value("pair-code")), "ABCD-EFGH-JKLM");
        EXPECT_EQ(page.value(label, "return document.getElementById('status').textContent;"),
            "核对以上家的地址和身份；配对码已从链接填好，确认无误再点「确认配对」。");
        EXPECT_EQ(page.value(label, "return document.activeElement.id;"), "pair-code");
        EXPECT_EQ(page.value(label, "return document.querySelectorAll('img, svg, b').length;"), 0);
        EXPECT_EQ(commands.count("computer_pair_confirm"), 0u) << "the page confirmed by itself";

        // Confirmed by the user: the code as typed, the trimmed name.
        commands.set("computer_pair_confirm", Reply::ok());
        // The list read after confirmation must be read number reads or later.
        auto reads = commands.count("computers_get");
        click(page, "#pair-confirm");
        auto confirmed = commands.wait_for_call("computer_pair_confirm", 0);
        ASSERT_TRUE(confirmed);
        // Confirmation sends the preview id, the code and the trimmed name.
        EXPECT_EQ(*confirmed,
            (Json { { "previewId", preview["previewId"] }, { "code", "ABCD-EFGH-JKLM" }, { "name", "书房电脑" } }));
        EXPECT_TRUE(
            page.wait_until(label, status_is("status", "已登记电脑并开始连接。可为这个家设置本机文件夹授权。"), 5s));
        // Success returns to the first step and empties the code field.
        EXPECT_TRUE(page.wait_until(label, step(false), 5s));
        EXPECT_EQ(page.value(label, value("pair-code")), "");
        EXPECT_TRUE(commands.wait_for_call("computers_get", reads, 2000ms));

        // Without a link the code is typed; a failed confirmation also returns to the first step.
        click(page, "#pair-check");
        EXPECT_TRUE(page.wait_until(
            label, status_is("status", "核对以上家的地址和身份，再输入在这个家生成的电脑配对码。"), 5s));
        EXPECT_EQ(page.value(label, value("pair-code")), "");
        // A typed code is sent exactly as typed, spaces and lower case included.
        page.type(label, "#pair-code", "abcd efgh jklm");
        commands.set("computer_pair_confirm", Reply::error(hostile_error));
        click(page, "#pair-confirm");
        // Index 1 is the second confirmation call.
        auto second = commands.wait_for_call("computer_pair_confirm", 1);
        ASSERT_TRUE(second);
        EXPECT_EQ((*second)["code"], "abcd efgh jklm");
        EXPECT_TRUE(page.wait_until(label, status_is("status", hostile_error), 5s));
        EXPECT_TRUE(page.wait_until(label, step(false), 5s));

        // "重新选择" goes back and clears the status line.
        click(page, "#pair-check");
        EXPECT_TRUE(page.wait_until(label, step(true), 5s));
        click(page, "#pair-restart");
        EXPECT_TRUE(page.wait_until(label, step(false) + " && " + status_is("status", ""), 5s));

        // A refused check stays in the first step; so does an answer that is no preview.
        struct Refusal {
            Reply reply;
            std::string status;
        };
        // A successful but null answer counts as a failed check with the generic retry text, and
        // the check button becomes usable again.
        for (auto const& refusal : { Refusal { Reply::error(hostile_error), hostile_error },
                 Refusal { Reply::ok(nullptr), "操作未完成，请重试。" } }) {
            commands.set("computer_pair_preview", refusal.reply);
            page.value(label, "document.getElementById('status').textContent = '旧的状态'; return true;");
            click(page, "#pair-check");
            EXPECT_TRUE(page.wait_until(label, status_is("status", refusal.status), 5s));
            EXPECT_TRUE(
                page.wait_until(label, step(false) + " && !document.getElementById('pair-check').disabled", 5s));
        }
    });
    // Only the two confirmations the test clicked reached the command.
    EXPECT_EQ(commands.count("computer_pair_confirm"), 2u);
}
