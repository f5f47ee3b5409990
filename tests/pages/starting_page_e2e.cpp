// The starting page in a real WebKitGTK window on the test command's virtual screen, served from
// the embedded table under its real content security policy and granted what the application
// grants it. A scripted command handler stands in for the application, so the test decides when
// the page's status answer comes, and pushes status events around it.
#include "platform/app_url.h"
#include "platform/gtk/gtk_platform.h"
#include "shell/shell_windows.h"
#include "shell_client/driven_window.h"
#include "shell_client/scripted_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using shell_client_test::PageDriver;
using shell_client_test::Reply;
using shell_client_test::ScriptedCommands;

constexpr char const* label = "live";
std::string const reason = "后端已退出（退出码 3），详见日志";

Json status(std::string const& phase, std::uint64_t sequence)
{
    return { { "phase", phase }, { "sequence", sequence }, { "installed", "app" }, { "held", false },
        { "heldUntil", nullptr }, { "failure", phase == "failing" ? Json(reason) : Json(nullptr) } };
}

std::string js(Json const& value)
{
    return value.dump();
}

struct StartingPage : testing::Test {
    std::unique_ptr<platform::GtkPlatform> app;
    ScriptedCommands commands;

    void SetUp() override
    {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "no display: run under xvfb-run";
        app = shell_client_test::page_test_platform("com.lumaq.parvel.startingpagetest");
        ASSERT_FALSE(app->add_capability(shell::starting_page_capability()).is_error());
        app->set_command_handler([this](platform::CommandCall& call) { return commands.handle(call); });
    }

    void run(std::function<void(PageDriver&)> const& drive)
    {
        shell_client_test::drive_window(*app,
            shell_client_test::page_test_window(label, platform::app_page_url("starting.html"), "Parvel", { 900, 600 }),
            "document.body && document.body.dataset.ready === 'true'", PARVEL_ARTIFACT_DIR, drive, 150s);
    }

    bool reload()
    {
        auto loaded
            = app->post_to_main_and_wait([&] { return app->navigate(label, platform::app_page_url("starting.html")); });
        return !loaded.is_error() && !loaded.value().is_error();
    }

    // Loads the page afresh and waits until it has asked for the status, which is held; the page
    // listens to status events before it asks.
    bool reload_until_asked(PageDriver& page)
    {
        commands.set("local_server_status", Reply::hold());
        auto const asked = commands.count("local_server_status");
        (void)page;
        if (!reload())
            return false;
        return commands.wait_for_call("local_server_status", asked, 20s).has_value();
    }

    // The phase the page shows, once it shows `phase`, and still after a while: a status that
    // should have been dropped would have replaced it by then.
    bool settles_on(PageDriver& page, std::string const& phase)
    {
        auto const shows = "document.body.dataset.phase === " + js(phase);
        if (!page.wait_until(label, shows, 10s))
            return false;
        std::this_thread::sleep_for(500ms);
        return page.value(label, "return " + shows + ";") == true;
    }
};

}

// The answer to the page's first question and the events pushed around it may come in any order:
// the page shows the status made last (the greater number), never one that an older status
// replaced after it arrived.
TEST_F(StartingPage, ShowsTheNewestStatusInWhateverOrderTheyArrive)
{
    struct Case {
        char const* name;
        bool answer_first;
        Json answer;
        Json event;
        std::string shown;
    };
    Case const cases[] = {
        { "an older answer after a newer event", false, status("starting", 4), status("failing", 5), "failing" },
        { "a newer event after an older answer", true, status("starting", 4), status("failing", 5), "failing" },
        { "an older event after a newer answer", true, status("failing", 5), status("starting", 4), "failing" },
        { "a newer answer after an older event", false, status("failing", 5), status("starting", 4), "failing" },
        { "a stop after a failure", true, status("failing", 7), status("stopped", 8), "stopped" },
    };
    run([&](PageDriver& page) {
        for (auto const& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(reload_until_asked(page)) << "the page did not ask for the status";
            if (c.answer_first) {
                commands.release("local_server_status", Reply::ok(c.answer));
                ASSERT_TRUE(page.wait_until(
                    label, "document.body.dataset.phase === " + js(c.answer["phase"].get<std::string>()), 10s));
                app->emit("local-server://status", c.event);
            } else {
                app->emit("local-server://status", c.event);
                ASSERT_TRUE(page.wait_until(
                    label, "document.body.dataset.phase === " + js(c.event["phase"].get<std::string>()), 10s));
                commands.release("local_server_status", Reply::ok(c.answer));
            }
            EXPECT_TRUE(settles_on(page, c.shown)) << page.value(label, "return document.body.innerText;");
        }
        // The failure reads as a person needs it: what happened, why, and what to do.
        ASSERT_TRUE(reload_until_asked(page));
        commands.release("local_server_status", Reply::ok(status("failing", 9)));
        ASSERT_TRUE(settles_on(page, "failing"));
        EXPECT_EQ(page.value(label,
                      "return [document.querySelector('main > p').textContent, "
                      "document.getElementById('starting-detail').textContent, "
                      "[...document.querySelectorAll('#starting-actions button')].map((b) => b.textContent)];"),
            Json({ "家没有启动起来。", reason, Json { "重新启动", "偏好设置" } }));
        page.screenshot("Parvel", "starting-failing");
    });
}

// The page speaks the language chosen in the welcome and preferences windows, which keep it in
// the storage all the application's pages share, and switches when it is changed there.
TEST_F(StartingPage, FollowsTheLanguageChosenInAnotherWindow)
{
    commands.set("local_server_status", Reply::ok(status("failing", 1)));
    run([&](PageDriver& page) {
        ASSERT_TRUE(page.wait_until(label, "document.body.dataset.phase === 'failing'", 10s));
        // Another window of the application's pages, as the preferences window is.
        auto opened = app->post_to_main_and_wait([&] {
            return app->create_window({ .label = "prefs",
                .url = platform::app_page_url("starting.html"),
                .title = "other",
                .size = { 400, 300 } });
        });
        ASSERT_FALSE(opened.is_error() || opened.value().is_error());
        ASSERT_TRUE(page.wait_until("prefs", "document.body && document.body.dataset.ready === 'true'", 20s));

        struct Step {
            Json locale;
            std::string lang;
            Json texts;
        };
        Step const steps[] = {
            { "en", "en", { "The home did not start.", reason, Json { "Restart", "Preferences" } } },
            { "zh-Hans", "zh-Hans", { "家没有启动起来。", reason, Json { "重新启动", "偏好设置" } } },
        };
        for (auto const& step : steps) {
            SCOPED_TRACE(step.lang);
            page.value(
                "prefs", "localStorage.setItem('quellin.desktop.locale', " + js(js(step.locale)) + "); return true;");
            EXPECT_TRUE(page.wait_until(label, "document.documentElement.lang === " + js(step.lang), 10s));
            EXPECT_EQ(page.value(label,
                          "return [document.querySelector('main > p').textContent, "
                          "document.getElementById('starting-detail').textContent, "
                          "[...document.querySelectorAll('#starting-actions button')].map((b) => b.textContent)];"),
                step.texts);
        }
        // A page opened after the choice starts in that language.
        page.value("prefs", "localStorage.setItem('quellin.desktop.locale', '\"en\"'); return true;");
        ASSERT_TRUE(reload());
        EXPECT_TRUE(page.wait_until(label,
            "document.body.dataset.ready === 'true' && document.documentElement.lang === 'en' && "
            "document.body.dataset.phase === 'failing'",
            20s));
        page.screenshot("Parvel", "starting-failing-en");
    });
}
