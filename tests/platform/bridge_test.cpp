/*
 * Tests HeadlessPlatform's page bridge: how page messages are checked, parsed and routed to the
 * command handler, and how answers, events and framework calls reach pages. BridgeFixture's
 * handler echoes, rejects, parks or silently keeps a call. It opens three app-page windows and one
 * on a local http origin. A message must begin with its window's token and a call id; otherwise it
 * is neither read nor answered. A readable message with bad content gets a fixed error text.
 * Capabilities decide which windows may listen or call framework commands.
 */
#include "platform/app_url.h"
#include "platform/bridge_script.h"
#include "platform/headless/headless_platform.h"
#include "platform/texts.h"
#include "support/json.h"

#include <gtest/gtest.h>

using namespace platform;

namespace {

struct BridgeFixture : testing::Test {
    HeadlessPlatform app;
    // The window of each call the handler received, in order; tests use it to prove whether a
    // message reached the handler.
    std::vector<CallingWindow> callers;
    // The responder taken by the later command, so a test can answer after the handler has
    // returned, even from another thread.
    std::optional<Responder> parked;

    void SetUp() override
    {
        app.set_command_handler([this](CommandCall& call) {
            callers.push_back(call.window);
            if (call.name == "echo") {
                call.responder.resolve(call.args);
                return true;
            }
            if (call.name == "fail") {
                call.responder.reject("家没有响应");
                return true;
            }
            if (call.name == "later") {
                parked.emplace(std::move(call.responder));
                return true;
            }
            // The case table expects the page to get command_dropped for this call.
            if (call.name == "forget")
                return true; // took the call but never answers
            // Returning false marks the name as unknown, which the page receives as
            // command_not_found.
            return false;
        });
        for (auto label : { "welcome", "main", "prefs" })
            ASSERT_FALSE(app.create_window({ .label = label, .url = app_page_url("shell/index.html"), .title = "x" })
                             .is_error());
        // This window loads a local http origin rather than an app page, which the capability
        // tests rely on.
        ASSERT_FALSE(app.create_window({ .label = "live", .url = "http://127.0.0.1:8123/", .title = "x" }).is_error());
    }

    std::string window_token_of(std::string const& label) { return app.token_of(label); }

    std::shared_ptr<HeadlessPlatform::PageAnswer> settle(std::shared_ptr<HeadlessPlatform::PageAnswer> answer)
    {
        // Pumps until the page holds an answer; a missing answer fails the expectation instead of
        // hanging.
        EXPECT_TRUE(app.pump_until([&] { return answer->done; }));
        return answer;
    }
};

}

TEST_F(BridgeFixture, CommandsAnswerWithValueOrErrorString)
{
    struct Case {
        char const* command;
        Json args;
        bool ok;
        Json value;
    };
    // Wraps arrays inside each other, so nested(1) is [] and nested(3) is [[[]]].
    auto nested = [](std::size_t depth) {
        Json value = Json::array();
        for (std::size_t i = 1; i < depth; ++i)
            value = Json::array({ std::move(value) });
        return value;
    };
    // Arguments exactly json_depth_limit deep pass, while one level deeper gives
    // arguments_unreadable. Command names are case-sensitive, so Echo is unknown.
    Case const cases[] = {
        { "echo", nested(support::json_depth_limit), true, nested(support::json_depth_limit) },
        { "echo", nested(support::json_depth_limit + 1), false, texts::arguments_unreadable("echo") },
        { "echo", { { "label", "prefs" }, { "n", 1 } }, true, { { "label", "prefs" }, { "n", 1 } } },
        { "fail", Json::object(), false, "家没有响应" },
        { "Echo", Json::object(), false, texts::command_not_found("Echo") },
        { "forget", Json::object(), false, texts::command_dropped("forget") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        auto answer = settle(app.page_invoke("main", c.command, c.args));
        EXPECT_EQ(answer->ok, c.ok);
        EXPECT_EQ(answer->value, c.value);
    }
    // The calling window is the one the message came from, whatever the arguments say.
    ASSERT_FALSE(callers.empty());
    // Every call came from main, so the first entry shows the label and exact page URL the handler
    // is given.
    EXPECT_EQ(callers.front().label, "main");
    EXPECT_EQ(callers.front().url, "parvel-app://localhost/shell/index.html");
}

TEST_F(BridgeFixture, MessagesTooDeepToReadAreAnsweredAndNeverCopied)
{
    // 200000 opening brackets followed by as many closing ones, far beyond the depth limit.
    auto const deep = std::string(200000, '[') + std::string(200000, ']');
    struct Case {
        std::string_view name;
        std::string fields;
        Json value;
    };
    // args must be a JSON string that is read on its own. A string too deep, or a non-string such
    // as an object, gives arguments_unreadable. Too-deep content in the message itself, or a NUL
    // byte, makes the whole message invalid, yet each is still answered.
    Case const cases[] = {
        { "arguments as text", R"("kind":"invoke","name":"echo","args":)" + Json(deep).dump(),
            texts::arguments_unreadable("echo") },
        { "arguments inside the message", R"("kind":"invoke","name":"echo","args":)" + deep,
            std::string(texts::bridge_message_invalid) },
        { "arguments not text", R"("kind":"invoke","name":"echo","args":{"a":1})",
            texts::arguments_unreadable("echo") },
        { "event payload", R"("kind":"emit","event":"x","payload":)" + deep,
            std::string(texts::bridge_message_invalid) },
        { "NUL in the message", std::string(R"("kind":"invoke","name":"echo","args":"{}")") + '\0',
            std::string(texts::bridge_message_invalid) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = settle(app.page_raw_message("main", c.fields));
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->value, c.value);
    }
    // None of these reached the handler, and a normal call afterwards shows the bridge still
    // works.
    EXPECT_TRUE(callers.empty());
    EXPECT_TRUE(settle(app.page_invoke("main", "echo", Json { { "still", "here" } }))->ok);
}

TEST_F(BridgeFixture, MessagesOverTheLimitOrWithoutTheTokenAndACallIdFirstAreNotRead)
{
    // The prefix every accepted message must begin with, ending just before the call id value.
    auto const head = bridge_message_head(window_token_of("main"));
    // An invoke of "echo" as call `id`, whose whole message is `size` bytes, its arguments one
    // JSON text.
    auto start = [&](std::string const& id) {
        // args holds a JSON string of a's written as JSON text, so the echoed value is the inner
        // string of a's.
        return head + Json(id).dump() + R"(,"kind":"invoke","name":"echo","args":"\")";
    };
    std::string const end = R"(\""})";
    auto echo_of_size = [&](std::string const& id, std::size_t size) {
        // Pads with a's until the whole message is exactly size bytes; size must exceed the start
        // plus end.
        return start(id) + std::string(size - start(id).size() - end.size(), 'a') + end;
    };
    auto const echo = [&](std::string const& id) { return start(id) + end; };
    auto const invalid = Json(std::string(texts::bridge_message_invalid));
    struct Case {
        std::string_view name;
        std::string id;
        std::string text;
        std::optional<Json> answer; // none: not answered at all
    };
    // Exactly bridge_message_limit bytes are read and echoed, while one byte more is answered as
    // invalid. The message is dropped unanswered if the window's own token is not first or the
    // call id is not a string. An id the poster would not produce, such as C-8, is dropped too, as
    // is one longer than bridge_call_id_limit.
    Case const cases[] = {
        { "at the limit", "c-1", echo_of_size("c-1", bridge_message_limit),
            Json(std::string(bridge_message_limit - start("c-1").size() - end.size(), 'a')) },
        { "one byte over, in the arguments", "c-2", echo_of_size("c-2", bridge_message_limit + 1), invalid },
        { "flood of brackets", "c-3", std::string(4 * bridge_message_limit, '['), std::nullopt },
        { "token not first", "c-4",
            R"({"kind":"invoke","token":)" + Json(window_token_of("main")).dump()
                + R"(,"call":"c-4","name":"echo","args":"{}"})",
            std::nullopt },
        { "another window's token", "c-5",
            bridge_message_head(window_token_of("prefs")) + R"("c-5","kind":"invoke","name":"echo","args":"{}"})",
            std::nullopt },
        { "no token, unreadable", "c-6", std::string(1000, '['), std::nullopt },
        { "no call id", "c-7", head + R"(null,"kind":"invoke","name":"echo","args":"{}"})", std::nullopt },
        { "call id not the poster's", "C-8", echo("C-8"), std::nullopt },
        { "call id too long", std::string(bridge_call_id_limit + 1, '9'),
            echo(std::string(bridge_call_id_limit + 1, '9')), std::nullopt },
        { "longest call id", std::string(bridge_call_id_limit, '9'), echo(std::string(bridge_call_id_limit, '9')),
            Json("") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = app.page_text("main", c.id, c.text);
        // One pump is enough for an answer, so anything not done afterwards was never answered.
        app.pump();
        ASSERT_EQ(answer->done, c.answer.has_value());
        if (c.answer) {
            EXPECT_EQ(answer->ok, *c.answer != invalid);
            EXPECT_EQ(answer->value, *c.answer);
        }
    }
    // Only the at-limit and longest-id messages reached the handler. main got three answers: those
    // two and the invalid one.
    EXPECT_EQ(callers.size(), 2u);
    EXPECT_EQ(app.window("main")->answers, 3);
}

TEST_F(BridgeFixture, AnswersMayComeLaterFromAnotherThread)
{
    // later parks the responder, so the page has no answer yet after a pump.
    auto answer = app.page_invoke("welcome", "later", Json::object());
    app.pump();
    EXPECT_FALSE(answer->done);
    ASSERT_TRUE(parked.has_value());
    // resolve runs on another thread, yet the answer still arrives through the main queue, which
    // settle pumps.
    std::thread worker([responder = std::move(*parked)]() mutable { responder.resolve(Json { { "done", true } }); });
    worker.join();
    parked.reset();
    settle(answer);
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->value, (Json { { "done", true } }));
}

TEST_F(BridgeFixture, AnswersToAWindowThatHasGoneAreDropped)
{
    // The window closes while its call runs, and another opens under its label.
    auto answer = app.page_invoke("welcome", "later", Json::object());
    app.pump();
    ASSERT_TRUE(parked.has_value());
    ASSERT_FALSE(app.destroy_window("welcome").is_error());
    ASSERT_FALSE(
        app.create_window({ .label = "welcome", .url = app_page_url("shell/index.html"), .title = "x" }).is_error());
    // The new window has the old label but is a different window, so this answer reaches neither
    // of them.
    parked->resolve(Json { { "done", true } });
    parked.reset();
    app.pump();
    EXPECT_FALSE(answer->done);
    EXPECT_EQ(app.window("welcome")->answers, 0);
}

TEST_F(BridgeFixture, MessagesWithoutTheTokenAreNeitherReadNorAnswered)
{
    // A SubFrame sender lacks the window token, so neither the command nor the drag may run.
    auto answer = app.page_invoke("welcome", "echo", Json::object(), BridgeSender::SubFrame);
    auto drag = app.page_framework_call("live", "start_dragging", BridgeSender::SubFrame);
    app.pump();
    EXPECT_FALSE(answer->done);
    EXPECT_FALSE(drag->done);
    EXPECT_TRUE(callers.empty());
    EXPECT_EQ(app.window("live")->drags, 0);
}

TEST_F(BridgeFixture, EventsReachOnlyGrantedListeners)
{
    // Grants core:default on app pages to welcome and prefs only. main has no grant, so its listen
    // request is refused with an error string.
    ASSERT_FALSE(app.add_capability({ .identifier = "dev-shell-windows",
                                        .windows = { "welcome", "prefs" },
                                        .app_pages = true,
                                        .remote_urls = {},
                                        .permissions = { "core:default" } })
                     .is_error());
    EXPECT_TRUE(settle(app.page_listen("welcome", "window://shown"))->ok);
    EXPECT_TRUE(settle(app.page_listen("prefs", "window://shown"))->ok);
    auto refused = settle(app.page_listen("main", "window://shown"));
    EXPECT_FALSE(refused->ok);
    EXPECT_TRUE(refused->value.is_string());

    // emit reaches every granted listener, while emit_to reaches prefs alone, so prefs ends up
    // with both events.
    app.emit("window://shown", "welcome");
    app.emit_to("prefs", "window://shown", "prefs");
    app.emit("local-server://status", Json { { "phase", "off" } }); // nobody listens
    app.pump();
    using Events = std::vector<std::pair<std::string, Json>>;
    EXPECT_EQ(app.window("welcome")->delivered_events, (Events { { "window://shown", "welcome" } }));
    EXPECT_EQ(app.window("prefs")->delivered_events,
        (Events { { "window://shown", "welcome" }, { "window://shown", "prefs" } }));
    EXPECT_TRUE(app.window("main")->delivered_events.empty());

    // A page may emit too, and a new page starts without the old page's listeners.
    EXPECT_TRUE(settle(app.page_emit("prefs", "link://pending", nullptr))->ok);
    app.fire_page_load("welcome", app_page_url("shell/index.html"), PageLoadStage::Started);
    app.pump();
    EXPECT_EQ(app.window("welcome")->delivered_events.size(), 1u);
    EXPECT_EQ(app.window("prefs")->delivered_events.size(), 2u); // listens to window://shown only
}

TEST_F(BridgeFixture, LiveOriginMayDragAndToggleMaximiseOnlyWhereGranted)
{
    // The live window may drag and toggle maximise from its http origin, but gets no permission to
    // listen to events.
    ASSERT_FALSE(app.add_capability({ .identifier = "dev-live-window-8123",
                                        .windows = { "live" },
                                        .app_pages = true,
                                        .remote_urls = { "http://127.0.0.1:8123/*" },
                                        .permissions = { "core:window:allow-start-dragging",
                                            "core:window:allow-internal-toggle-maximize" } })
                     .is_error());
    EXPECT_TRUE(settle(app.page_framework_call("live", "start_dragging"))->ok);
    EXPECT_TRUE(settle(app.page_framework_call("live", "toggle_maximize"))->ok);
    EXPECT_EQ(app.window("live")->drags, 1);
    EXPECT_TRUE(app.window("live")->maximized);
    EXPECT_FALSE(settle(app.page_listen("live", "window://shown"))->ok);

    // The new origin falls outside the granted remote URL pattern, so dragging is refused again.
    // main has no such grant at all.
    app.fire_page_load("live", "https://elsewhere.example/", PageLoadStage::Started);
    EXPECT_FALSE(settle(app.page_framework_call("live", "start_dragging"))->ok);
    EXPECT_FALSE(settle(app.page_framework_call("main", "toggle_maximize"))->ok);
    EXPECT_EQ(app.window("live")->drags, 1);
}

TEST(BridgeScript, CarriesLabelTokenAndAnswersAsLiterals)
{
    // The label's quote must appear escaped inside the page script's string.
    auto page = bridge_script("we\"lcome");
    EXPECT_NE(page.find("windowLabel: \"we\\\"lcome\""), std::string::npos);
    auto poster = bridge_poster_script("abc123");
    EXPECT_NE(poster.find(R"(const head = "{\"token\":\"abc123\",\"call\":";)"), std::string::npos);
    // The values hold a newline, U+2028 and a closing script tag. A raw newline or U+2028 must not
    // appear in the delivery or answer script, because either would end a JavaScript line or
    // string literal.
    for (auto const& script : { bridge_delivery_script("x", Json { { "text", "</script>\u2028" } }),
             bridge_answer_script("a-1\"\n", Json { { "ok", true }, { "value", "</script>\u2028\n" } }.dump()) }) {
        SCOPED_TRACE(script);
        EXPECT_EQ(script.find('\n'), std::string::npos);
        EXPECT_EQ(script.find("\u2028"), std::string::npos);
    }
}
