#include "local_home/home_lifecycle.h"
#include "main/live_fixture.h"
#include "main/managed_states.h"
#include "main/navigation_hooks.h"
#include "main/update_wiring.h"
#include <algorithm>

using namespace app;
using platform::NavigationVerdict;

namespace {

// Lower-case identifiers, which the Codex rows rely on: an upper-cased thread or organisation is
// refused.
std::string const org = "0b6a6f1e-3c2d-4e5f-8a9b-1c2d3e4f5a6b";
std::string const agent = "5f0e7d6c-4b3a-4291-8f7e-6d5c4b3a2910";
std::string const thread_id = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
std::string const session = "c0ffee00-1234-4abc-9def-0123456789ab";

}

TEST(LiveNavigation, DecisionTable)
{
    using platform::FrameKind;
    // One row per navigation: the URL, whether it counts as the live home, which frame asked, and
    // the expected verdict with the hook, if any, that should run.
    struct Case {
        char const* name;
        std::string url;
        bool matches_live;
        FrameKind frame;
        LiveNavigationDecision expected;
        // Defaults to false, so only rows that set it model the application itself loading its
        // starting page.
        bool loading_starting_page = false;
    };
    std::string const home = "http://127.0.0.1:8123";
    // The rows show that a hook is recognised only at its exact path in the main frame of the live
    // home. A trailing slash falls back to an ordinary allowed page, and a sub-frame is cancelled
    // without a hook. On another origin the request is cancelled, or for model settings sent to
    // the browser. The starting page is allowed only when the application loads it, in the main
    // frame, without a query.
    Case const cases[] = {
        { "page of the home", home + "/org/x/home", true, FrameKind::Main, { NavigationVerdict::Allow, std::nullopt } },
        { "opencode hook", home + "/settings/native-open-opencode/a/b", true, FrameKind::Main,
            { NavigationVerdict::Cancel, LiveHook::OpenCode } },
        { "opencode desktop hook", home + "/settings/native-open-opencode-desktop/a/b", true, FrameKind::Main,
            { NavigationVerdict::Cancel, LiveHook::OpenCode } },
        { "opencode elsewhere", "https://other.example/settings/native-open-opencode/a/b", false, FrameKind::Main,
            { NavigationVerdict::Cancel, std::nullopt } },
        { "codex hook", home + "/settings/native-open-codex/a/b/c", true, FrameKind::Main,
            { NavigationVerdict::Cancel, LiveHook::Codex } },
        { "update check", home + "/settings/native-check-update", true, FrameKind::Main,
            { NavigationVerdict::Cancel, LiveHook::CheckUpdate } },
        { "update check with slash", home + "/settings/native-check-update/", true, FrameKind::Main,
            { NavigationVerdict::Allow, std::nullopt } },
        { "model settings", home + "/onboarding/native-model-settings", true, FrameKind::Main,
            { NavigationVerdict::Cancel, LiveHook::ModelSettings } },
        { "model settings elsewhere", "http://127.0.0.1:9999/onboarding/native-model-settings", false, FrameKind::Main,
            { NavigationVerdict::OpenInBrowser, std::nullopt } },
        { "web link", "https://example.com/page", false, FrameKind::Main,
            { NavigationVerdict::OpenInBrowser, std::nullopt } },
        { "mail link", "mailto:a@example.com", false, FrameKind::Main, { NavigationVerdict::Cancel, std::nullopt } },
        { "sub-frame of the home", home + "/embed", true, FrameKind::Sub, { NavigationVerdict::Allow, std::nullopt } },
        { "sub-frame elsewhere", "https://example.com/embed", false, FrameKind::Sub,
            { NavigationVerdict::Cancel, std::nullopt } },
        { "sub-frame hook", home + "/settings/native-check-update", true, FrameKind::Sub,
            { NavigationVerdict::Cancel, std::nullopt } },
        { "starting page loaded by the application", "parvel-app://localhost/starting.html", false, FrameKind::Main,
            { NavigationVerdict::Allow, std::nullopt }, true },
        { "starting page asked for by a page", "parvel-app://localhost/starting.html", false, FrameKind::Main,
            { NavigationVerdict::Cancel, std::nullopt } },
        { "starting page with a query", "parvel-app://localhost/starting.html?x=1", false, FrameKind::Main,
            { NavigationVerdict::Cancel, std::nullopt } },
        { "another app page", "parvel-app://localhost/shell/index.html", false, FrameKind::Main,
            { NavigationVerdict::Cancel, std::nullopt } },
        { "starting page in a sub-frame", "parvel-app://localhost/starting.html", false, FrameKind::Sub,
            { NavigationVerdict::Cancel, std::nullopt }, true },
    };
    for (auto const& c : cases) {
        // Names the failing row in the output, since every row shares one expectation.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decide_live_navigation({ c.url, c.frame },
                      { .matches_live = c.matches_live, .loading_starting_page = c.loading_starting_page }),
            c.expected);
    }
}

TEST(LiveNavigation, CodexRequestRules)
{
    std::string const o = "http://127.0.0.1:8123";
    std::string const dm = o + "/org/" + org + "/dm/agent/" + agent;
    std::string const sessions = o + "/org/" + org + "/codex-sessions";
    std::string const prefix = o + "/settings/native-open-codex/";
    // Each row pairs the page the live window shows with the hook URL it asked for; an empty
    // expectation means the request is refused.
    struct Case {
        char const* name;
        std::string page;
        std::string request;
        std::optional<CodexRequest> expected;
    };
    // One segment carries only the thread and takes organisation and agent from a dm page, if that
    // page names no session or the default one. For example, dm plus "?sessionId=default" with
    // prefix plus thread_id yields {org, agent, nullopt, thread_id}. Three segments give agent,
    // session and thread, and a named session needs the page's sessionId to match. Two or four
    // segments, upper-case identifiers and a query on the request are refused.
    Case const cases[] = {
        { "one segment on a dm page", dm, prefix + thread_id, CodexRequest { org, agent, std::nullopt, thread_id } },
        { "one segment, page names the default session", dm + "?sessionId=default", prefix + thread_id,
            CodexRequest { org, agent, std::nullopt, thread_id } },
        { "one segment, page names another session", dm + "?sessionId=" + session, prefix + thread_id, std::nullopt },
        { "three segments, default, no query", dm, prefix + agent + "/default/" + thread_id,
            CodexRequest { org, agent, "default", thread_id } },
        { "three segments, default, other session", dm + "?sessionId=" + session,
            prefix + agent + "/default/" + thread_id, std::nullopt },
        { "three segments, named session needs the query", dm, prefix + agent + "/" + session + "/" + thread_id,
            std::nullopt },
        { "three segments, named session", dm + "?sessionId=" + session,
            prefix + agent + "/" + session + "/" + thread_id, CodexRequest { org, agent, session, thread_id } },
        { "sessions page", sessions + "?agentId=" + agent, prefix + agent + "/default/" + thread_id,
            CodexRequest { org, agent, "default", thread_id } },
        { "sessions page, other agent", sessions + "?agentId=" + session, prefix + agent + "/default/" + thread_id,
            std::nullopt },
        { "two segments", dm, prefix + agent + "/" + thread_id, std::nullopt },
        { "four segments", dm, prefix + agent + "/default/" + thread_id + "/x", std::nullopt },
        { "upper-case thread", dm, prefix + "A1B2C3D4-e5f6-4a7b-8c9d-0e1f2a3b4c5d", std::nullopt },
        { "upper-case organisation", o + "/org/0B6A6F1E-3c2d-4e5f-8a9b-1c2d3e4f5a6b/dm/agent/" + agent,
            prefix + thread_id, std::nullopt },
        { "request with query", dm, prefix + thread_id + "?x=1", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(match_codex_request(c.page, c.request), c.expected);
    }
}

TEST(LiveNavigation, CodexHookAsksTheHomeBeforeOpening)
{
    LiveApp live;
    live.home.write_control(nlohmann::json::object());
    ASSERT_FALSE(
        live.off_main([&] { return local_home::connect_local_home(live.services(), local_home::OpenWindow::Yes); })
            .is_error());
    auto origin = live.states.get<LiveAddress>().get_live_address();
    // Runs the main-thread work left by the connection before the live window is used.
    live.platform.pump();
    auto page = origin + "/org/" + org + "/dm/agent/" + agent;
    live.platform.window("live")->url = page;
    auto request = origin + "/settings/native-open-codex/" + agent + "/default/" + thread_id;

    // The navigation itself is cancelled; opening Codex happens afterwards, so the test pumps
    // until a URL has been opened.
    EXPECT_EQ(live.platform.fire_navigation("live", { request, platform::FrameKind::Main }), NavigationVerdict::Cancel);
    ASSERT_TRUE(live.pump_until([&] { return !live.platform.opened_urls().empty(); }));
    EXPECT_EQ(live.platform.opened_urls().back(), "codex://threads/" + thread_id);
    // Before opening, the hook asked the home about the agent's default session, and the request
    // log holds that question.
    auto requests = live.home.requests();
    EXPECT_NE(
        std::find(requests.begin(), requests.end(),
            "GET /api/app/organizations/" + org + "/personal-codex-agent/" + agent + "/session?sessionId=default"),
        requests.end());

    // A session that still runs opens nothing.
    live.home.write_control({ { "server",
        { { "routes", { { "GET /api/app/organizations/*", { { "merge", { { "running", true } } } } } } } } } });
    // Counts the requests so far, to show that the second attempt still reaches the home.
    auto const asked = live.home.requests().size();
    // Called directly rather than through a navigation; off_main returns the lambda's result, so
    // the handler has finished when it returns.
    live.off_main([&] {
        handle_native_open_codex(live.app, request);
        return 0;
    });
    EXPECT_GT(live.home.requests().size(), asked);
    // Still only the first Codex URL: with the session reported as running, the hook opens
    // nothing.
    EXPECT_EQ(live.platform.opened_urls().size(), 1u);
}

TEST(LiveNavigation, ModelSettingsHookFollowsTheSetupMarker)
{
    LiveApp live;
    live.home.write_control(nlohmann::json::object());
    ASSERT_FALSE(
        live.off_main([&] { return local_home::connect_local_home(live.services(), local_home::OpenWindow::Yes); })
            .is_error());
    auto origin = live.states.get<LiveAddress>().get_live_address();
    live.platform.pump();
    auto request = origin + "/onboarding/native-model-settings";

    // Each row gives the page shown when the hook fires and whether the model settings window
    // should open.
    struct Case {
        char const* name;
        std::string page;
        bool asks;
    };
    Case const cases[] = {
        { "onboarding without a resumable setup", origin + "/onboarding", false },
        { "home page", origin + "/org/" + org + "/home", true },
        { "about page", origin + "/org/" + org + "/settings/about", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler judges by the live window's current URL, so the URL is set before each call.
        live.platform.window("live")->url = c.page;
        live.off_main([&] {
            handle_native_open_model_settings(live.app, request);
            return 0;
        });
        EXPECT_EQ(live.platform.has_window("model-settings"), c.asks);
        // Closing the window and pumping lets the next row start with no model settings window.
        if (live.platform.has_window("model-settings"))
            (void)live.platform.destroy_window("model-settings");
        live.platform.pump();
    }
}

TEST(LiveNavigation, UpdateCheckOnlyUnderProductionFromTheAboutPage)
{
    for (auto identifier : { "com.lumaq.parvel.dev", "com.lumaq.parvel" }) {
        SCOPED_TRACE(identifier);
        LiveApp live(identifier);
        live.home.write_control(nlohmann::json::object());
        ASSERT_FALSE(
            live.off_main([&] { return local_home::connect_local_home(live.services(), local_home::OpenWindow::Yes); })
                .is_error());
        auto origin = live.states.get<LiveAddress>().get_live_address();
        live.platform.pump();
        bool const production = std::string(identifier) == "com.lumaq.parvel";

        // Finished pages of the local home learn of the native check under production only.
        live.platform.fire_page_load("live", origin + "/org/" + org + "/home", platform::PageLoadStage::Finished);
        // Under production, a finished home page gets exactly one evaluated script; under the
        // other identifier it gets none.
        auto const& scripts = live.platform.window("live")->evaluated_scripts;
        EXPECT_EQ(scripts.size(), production ? 1u : 0u);

        live.platform.window("live")->url = origin + "/org/" + org + "/settings/about";
        // No update endpoint answers here: a check that starts ends in its failure dialog.
        override_updater_section({ { "endpoints", { "https://127.0.0.1:1/latest.json" } }, { "pubkey", "unused" } });
        // Every dialog is answered at once with a default answer, so the failure dialog never
        // blocks the check.
        live.platform.set_dialog_answerer([](auto const&) { return platform::HeadlessPlatform::DialogAnswer {}; });
        // Only the exact path starts a check; the copy with a query is ignored, so at most one
        // failure dialog can appear.
        live.off_main([&] {
            handle_native_check_update(live.app, origin + "/settings/native-check-update");
            handle_native_check_update(live.app, origin + "/settings/native-check-update?x=1");
            return 0;
        });
        // Counts the message dialogs with the update failure text among all dialogs shown so far.
        auto failures = [&] {
            std::size_t n = 0;
            for (auto const& record : live.platform.dialogs()) {
                auto const* message = std::get_if<platform::MessageDialog>(&record.dialog);
                n += message && message->message == "无法检查更新，请稍后重试。" ? 1 : 0;
            }
            return n;
        };
        // The exact request starts one check, shown to the user who asked for it.
        if (production) {
            // The check runs in the background. The test waits for its failure dialog and for the
            // UpdateGate's busy flag to clear, so no check is still running when the count is
            // taken.
            EXPECT_TRUE(live.platform.pump_until(
                [&] { return failures() == 1 && !live.states.get<UpdateGate>().busy->load(); }));
        }
        // Outside production no check starts, so no failure dialog appears.
        EXPECT_EQ(failures(), production ? 1u : 0u);
    }
}
