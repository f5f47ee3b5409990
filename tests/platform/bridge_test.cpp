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
    std::vector<CallingWindow> callers;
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
            if (call.name == "forget")
                return true; // took the call but never answers
            return false;
        });
        for (auto label : { "welcome", "main", "prefs" })
            ASSERT_FALSE(app.create_window({ .label = label, .url = app_page_url("shell/index.html"), .title = "x" })
                             .is_error());
        ASSERT_FALSE(app.create_window({ .label = "live", .url = "http://127.0.0.1:8123/", .title = "x" }).is_error());
    }

    std::string window_token_of(std::string const& label) { return app.token_of(label); }

    std::shared_ptr<HeadlessPlatform::PageAnswer> settle(std::shared_ptr<HeadlessPlatform::PageAnswer> answer)
    {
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
    auto nested = [](std::size_t depth) {
        Json value = Json::array();
        for (std::size_t i = 1; i < depth; ++i)
            value = Json::array({ std::move(value) });
        return value;
    };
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
    EXPECT_EQ(callers.front().label, "main");
    EXPECT_EQ(callers.front().url, "parvel-app://localhost/shell/index.html");
}

TEST_F(BridgeFixture, MessagesTooDeepToReadAreAnsweredAndNeverCopied)
{
    auto const deep = std::string(200000, '[') + std::string(200000, ']');
    struct Case {
        std::string_view name;
        std::string fields;
        Json value;
    };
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
    EXPECT_TRUE(callers.empty());
    EXPECT_TRUE(settle(app.page_invoke("main", "echo", Json { { "still", "here" } }))->ok);
}

TEST_F(BridgeFixture, MessagesOverTheLimitOrWithoutTheTokenFirstAreNotRead)
{
    auto const head = bridge_message_head(window_token_of("main"));
    // An invoke of "echo" whose whole message is `size` bytes, its arguments one JSON text.
    std::string const start = head + R"("invoke","name":"echo","args":"\")";
    std::string const end = R"(\""})";
    auto const filler = bridge_message_limit - start.size() - end.size();
    auto echo_of_size
        = [&](std::size_t size) { return start + std::string(size - start.size() - end.size(), 'a') + end; };
    struct Case {
        std::string_view name;
        std::string text;
        bool ok;
        Json value;
    };
    Case const cases[] = {
        { "at the limit", echo_of_size(bridge_message_limit), true, std::string(filler, 'a') },
        { "one byte over, in the arguments", echo_of_size(bridge_message_limit + 1), false,
            std::string(texts::bridge_message_invalid) },
        { "flood of brackets", std::string(4 * bridge_message_limit, '['), false,
            std::string(texts::bridge_message_invalid) },
        { "token not first",
            R"({"kind":"invoke","token":)" + Json(window_token_of("main")).dump() + R"(,"name":"echo","args":"{}"})",
            false, std::string(texts::subframe_call_refused) },
        { "another window's token",
            bridge_message_head(window_token_of("prefs")) + R"("invoke","name":"echo","args":"{}"})", false,
            std::string(texts::subframe_call_refused) },
        { "no token, unreadable", std::string(1000, '['), false, std::string(texts::subframe_call_refused) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = settle(app.page_text("main", c.text));
        EXPECT_EQ(answer->ok, c.ok);
        EXPECT_EQ(answer->value, c.value);
    }
    EXPECT_EQ(callers.size(), 1u);
}

TEST_F(BridgeFixture, AnswersMayComeLaterFromAnotherThread)
{
    auto answer = app.page_invoke("welcome", "later", Json::object());
    app.pump();
    EXPECT_FALSE(answer->done);
    ASSERT_TRUE(parked.has_value());
    std::thread worker([responder = std::move(*parked)]() mutable { responder.resolve(Json { { "done", true } }); });
    worker.join();
    parked.reset();
    settle(answer);
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->value, (Json { { "done", true } }));
}

TEST_F(BridgeFixture, SubFrameCallsAreRefusedBeforeAnyCommandRuns)
{
    auto answer = settle(app.page_invoke("welcome", "echo", Json::object(), BridgeSender::SubFrame));
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value, std::string(texts::subframe_call_refused));
    EXPECT_TRUE(callers.empty());
    auto drag = settle(app.page_framework_call("live", "start_dragging", BridgeSender::SubFrame));
    EXPECT_FALSE(drag->ok);
}

TEST_F(BridgeFixture, EventsReachOnlyGrantedListeners)
{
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

    app.fire_page_load("live", "https://elsewhere.example/", PageLoadStage::Started);
    EXPECT_FALSE(settle(app.page_framework_call("live", "start_dragging"))->ok);
    EXPECT_FALSE(settle(app.page_framework_call("main", "toggle_maximize"))->ok);
    EXPECT_EQ(app.window("live")->drags, 1);
}

TEST(BridgeScript, CarriesTheWindowLabelAndTokenAsLiterals)
{
    auto script = bridge_script("we\"lcome", "abc123");
    EXPECT_NE(script.find("windowLabel: \"we\\\"lcome\""), std::string::npos);
    EXPECT_NE(script.find(R"(const head = "{\"token\":\"abc123\",\"kind\":";)"), std::string::npos);
    auto delivery = bridge_delivery_script("x", Json { { "text", "</script>\u2028" } });
    EXPECT_EQ(delivery.find('\n'), std::string::npos);
    EXPECT_EQ(delivery.find("\u2028"), std::string::npos);
}
