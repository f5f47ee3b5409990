/*
 * Tests for the command dispatcher, which takes only calls whose name exactly matches a table
 * entry, reads the declared arguments, applies the entry's window check, then either answers from
 * a sync body or runs an async prepare whose blocking work goes to a runner labelled with the
 * calling window. Answers are collected from any thread by tag, and ThreadRunner starts one thread
 * per submitted task and records each label. The cases cover argument errors that take precedence
 * over window refusals, busy flags set on acceptance and cleared on every outcome, and fixed
 * failure texts when work throws or is dropped. The last test, on the headless platform, checks
 * that calls not yet started are dropped when their page goes.
 */
#include "commands/dispatcher.h"

#include "commands/platform_bridge.h"
#include "commands/texts.h"
#include "commands/window_guards.h"
#include "platform/headless/headless_platform.h"
#include "test_calls.h"
#include "test_windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <sstream>
#include <thread>

using namespace commands;
using commands::testing::is_test_app_local_url;
using commands::testing::prefs;
using commands::testing::window;

namespace {

// Collects the answers of calls, from whichever thread gives them.
class Answers {
public:
    // Each answer is appended with its tag in arrival order, under the mutex, and every waiter is
    // woken. The lambda captures `this`, so the Answers object must outlive any thread that might
    // still answer.
    std::function<void(platform::Answer)> sink(std::string tag)
    {
        return [this, tag](platform::Answer answer) {
            std::lock_guard lock(m_mutex);
            m_answers.emplace_back(tag, std::move(answer));
            m_changed.notify_all();
        };
    }

    // Waits (with a deadline) until `count` answers have arrived.
    std::vector<std::pair<std::string, platform::Answer>> wait_for(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        // Gives up after 20 seconds even if fewer answers came. Callers therefore check the size
        // before indexing, and they get a copy taken under the lock, which later arrivals cannot
        // change.
        m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_answers.size() >= count; });
        return m_answers;
    }

    // A snapshot under the lock; used to prove that nothing was answered.
    std::size_t count()
    {
        std::lock_guard lock(m_mutex);
        return m_answers.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<std::string, platform::Answer>> m_answers;
};

// One thread per task, joined at the end of the test.
class ThreadRunner {
public:
    // Joins every started thread, so a task that never returns hangs the test here rather than
    // outliving the objects it uses.
    ~ThreadRunner()
    {
        for (auto& thread : m_threads)
            thread.join();
    }
    // Each submitted task starts on its own thread at once; the label is recorded first, so labels
    // keep the order of submission.
    BlockingRunner runner()
    {
        return [this](std::string const& label, std::function<void()> task) {
            m_labels.push_back(label);
            m_threads.emplace_back(std::move(task));
        };
    }
    // The windows whose share each task was run in.
    std::vector<std::string> const& labels() const { return m_labels; }

private:
    std::vector<std::thread> m_threads;
    std::vector<std::string> m_labels;
};

// Adapts `guard_host_window` with the test's local-URL predicate to the WindowCheck signature, so
// host-only commands can be tested with `prefs()` as an admitted window.
WindowCheck host_check()
{
    return [](CallingWindow const& w) { return guard_host_window(w, is_test_app_local_url); };
}

}

class DispatcherTest : public ::testing::Test {
protected:
    // Builds a call whose responder feeds `answers` under `tag`, so a test can tell answers apart
    // when threads finish out of order.
    platform::CommandCall call(std::string name, nlohmann::json args, CallingWindow from, std::string tag = "call")
    {
        return commands::testing::call_answering_to(
            std::move(name), std::move(args), std::move(from), answers.sink(std::move(tag)));
    }

    // Hands over a call that the dispatcher is expected to take.
    static bool invoke(Dispatcher& dispatcher, platform::CommandCall call) { return dispatcher.invoke(call); }

    // Shared with each Dispatcher the tests build, so a test can set and inspect install and reach
    // flags directly.
    BusyFlags busy;
    Answers answers;
    // Declared after `answers` so it is destroyed first: every task thread is joined before the
    // Answers object its callbacks write to goes away.
    ThreadRunner threads;
};

// Names are matched exactly: a case change, a trailing space, a prefix, an unrelated name or a
// hyphenated variant is not taken.
TEST_F(DispatcherTest, UnknownNamesAreNotTakenAndNotAnswered)
{
    int bodies = 0;
    std::vector<CommandDefinition> table;
    table.push_back(
        { .name = "notify", .check = host_check(), .sync_body = [&](CommandInput const&) -> Result<nlohmann::json> {
             ++bodies;
             return nlohmann::json(nullptr);
         } });
    Dispatcher dispatcher(std::move(table), busy, threads.runner());
    // A call not taken keeps its responder, for the platform's "not found".
    std::vector<platform::CommandCall> unknown;
    for (auto const* name : { "Notify", "notify ", "notif", "gray_update_open_enrollment", "notify-x" }) {
        SCOPED_TRACE(name);
        unknown.push_back(call(name, nlohmann::json::object(), prefs(), "unknown"));
        EXPECT_FALSE(dispatcher.invoke(unknown.back()));
        // A pending responder shows the dispatcher left the call unanswered, so the platform can
        // still give its own reply.
        EXPECT_TRUE(unknown.back().responder.is_pending());
    }
    EXPECT_EQ(bodies, 0);
    EXPECT_EQ(answers.count(), 0u);
    // The entry declares no arguments, yet extra keys are accepted; the body's null result comes
    // back as the answer value with ok set.
    EXPECT_TRUE(invoke(dispatcher, call("notify", { { "title", "t" }, { "body", "b" } }, prefs())));
    auto got = answers.wait_for(1);
    EXPECT_TRUE(got[0].second.ok);
    EXPECT_TRUE(got[0].second.value.is_null());
    EXPECT_EQ(bodies, 1);
}

TEST_F(DispatcherTest, ArgumentsAreReadBeforeTheWindowCheck)
{
    std::vector<CommandDefinition> table;
    auto never = [](CommandInput const&) -> Result<nlohmann::json> {
        ADD_FAILURE() << "body ran";
        return nlohmann::json(nullptr);
    };
    table.push_back(
        { .name = "reveal_folder", .args = { { "path", ArgKind::Text } }, .check = host_check(), .sync_body = never });
    table.push_back({ .name = "computer_remove",
        .args = { { "registrationId", ArgKind::Text } },
        .check = host_check(),
        .async_prepare = [](CommandInput const&) -> Result<BlockingWork> {
            ADD_FAILURE() << "prepare ran";
            return BlockingWork {};
        } });
    Dispatcher dispatcher(std::move(table), busy, threads.runner());

    // An argument that cannot be read answers the call whichever window it comes from; readable
    // arguments from a window the command does not admit get the window check's refusal.
    auto live = window("live", "http://127.0.0.1:4000/");
    // `text` is compared with the whole answer, while `mentions` need only appear inside it,
    // because the wording of read errors is not fixed here.
    struct Case {
        char const* tag;
        char const* command;
        nlohmann::json args;
        CallingWindow from;
        std::optional<std::string> text;
        std::optional<std::string> mentions;
    };
    Case const cases[] = {
        { "sync missing, refused window", "reveal_folder", nlohmann::json::object(), live, {}, "`path`" },
        { "async missing, refused window", "computer_remove", nlohmann::json::object(), live, {}, "`registrationId`" },
        { "sync null, refused window", "reveal_folder", { { "path", nullptr } }, live, {}, "invalid type: null" },
        { "sync null, allowed", "reveal_folder", { { "path", nullptr } }, prefs(), {}, "invalid type: null" },
        { "async missing, allowed", "computer_remove", nlohmann::json::object(), prefs(), {}, "`registrationId`" },
        { "sync refused", "reveal_folder", { { "path", "/x" } }, live, std::string(texts::not_host_window), {} },
        { "async refused", "computer_remove", { { "registrationId", "r" } }, live, std::string(texts::not_host_window),
            {} },
    };
    // Every case is refused before any body or prepare runs. Reading got[i] against cases[i] below
    // relies on the answers arriving in invoke order.
    for (auto const& c : cases)
        invoke(dispatcher, call(c.command, c.args, c.from, c.tag));
    auto got = answers.wait_for(std::size(cases));
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < got.size(); ++i) {
        auto const& answer = got[i].second;
        SCOPED_TRACE(got[i].first);
        EXPECT_FALSE(answer.ok);
        ASSERT_TRUE(answer.value.is_string());
        if (cases[i].text) {
            EXPECT_EQ(answer.value, *cases[i].text);
        }
        if (cases[i].mentions) {
            EXPECT_NE(answer.value.get<std::string>().find(*cases[i].mentions), std::string::npos) << answer.value;
        }
    }
}

// Whatever a body returns reaches the page as it stands: an error answers its message only, a
// value answers itself.
TEST_F(DispatcherTest, BodyAnswersPassUnchanged)
{
    std::vector<CommandDefinition> table;
    table.push_back({ .name = "local_server_erase",
        .check = host_check(),
        .sync_body = [](CommandInput const&) -> Result<nlohmann::json> {
            return Error::make(ErrorCode::Failed, "held", "detail stays out");
        } });
    table.push_back({ .name = "workspaces_get",
        .check = host_check(),
        .sync_body = [](CommandInput const&) -> Result<nlohmann::json> { return nlohmann::json::array(); } });
    table.push_back({ .name = "local_server_stop",
        .args = { { "forget", ArgKind::Flag }, { "minutes", ArgKind::OptionalCount } },
        .check = host_check(),
        .sync_body = [](CommandInput const& in) -> Result<nlohmann::json> {
            auto minutes = in.args.optional_count("minutes");
            return nlohmann::json { { "forget", in.args.flag("forget") },
                { "minutes", minutes ? nlohmann::json(*minutes) : nlohmann::json() } };
        } });
    Dispatcher dispatcher(std::move(table), busy, threads.runner());
    // A plain string in place of an argument object still runs a command that declares no
    // arguments.
    invoke(dispatcher, call("local_server_erase", "raw bytes", prefs()));
    // A window on the app's own shell URL passes the host check, just as the prefs window does.
    invoke(dispatcher,
        call("workspaces_get", nlohmann::json::object(), window("welcome", "app://localhost/shell/index.html")));
    // An explicit null for an OptionalCount reads as absent, and the body turns that back into a
    // JSON null.
    invoke(dispatcher, call("local_server_stop", { { "forget", true }, { "minutes", nullptr } }, prefs()));
    auto got = answers.wait_for(3);
    EXPECT_EQ(got[0].second.value, "held");
    EXPECT_FALSE(got[0].second.ok);
    EXPECT_EQ(got[1].second.value, nlohmann::json::array());
    EXPECT_EQ(got[2].second.value, (nlohmann::json { { "forget", true }, { "minutes", nullptr } }));
}

TEST_F(DispatcherTest, BusyFlagKeepsOneInstallAndIsFreedOnEveryOutcome)
{
    // The shared future lets the first install's work block until the test releases it, keeping
    // the install flag held meanwhile.
    std::promise<void> release_first;
    auto first_may_end = release_first.get_future().share();
    std::atomic<int> run { 0 };
    std::vector<CommandDefinition> table;
    table.push_back({ .name = "local_server_install",
        .args = { { "choice", ArgKind::Record } },
        .check = host_check(),
        .async_prepare = [&](CommandInput const& in) -> Result<BlockingWork> {
            auto how = in.args.record("choice").value("how", std::string());
            // `how` is copied into the work because the input it came from may be gone when the
            // task thread runs; `run` and the future are captured by reference.
            return BlockingWork([&, how]() -> Result<nlohmann::json> {
                ++run;
                if (how == "wait")
                    first_may_end.wait();
                if (how == "error")
                    return Error::make(ErrorCode::Failed, "start: 端口被占用");
                if (how == "throw")
                    throw std::runtime_error("boom");
                return nlohmann::json(nullptr);
            });
        },
        .busy = BusyFlag::Install });
    table.push_back({ .name = "local_server_reach",
        .args = { { "on", ArgKind::Flag } },
        .check = host_check(),
        .async_prepare = [](CommandInput const&) -> Result<BlockingWork> {
            return BlockingWork([]() -> Result<nlohmann::json> { return nlohmann::json { { "ok", true } }; });
        },
        .busy = BusyFlag::Reach });
    Dispatcher dispatcher(std::move(table), busy, threads.runner());

    // Accepting a new install clears a leftover cancel request, as the next assertions check.
    busy.install_cancel = true; // left from an earlier installation
    ASSERT_TRUE(
        invoke(dispatcher, call("local_server_install", { { "choice", { { "how", "wait" } } } }, prefs(), "first")));
    EXPECT_TRUE(busy.install_busy);
    EXPECT_FALSE(busy.install_cancel);
    // While the first install holds its flag, a second is refused with the busy text, but reach
    // uses a different flag and runs beside it.
    invoke(dispatcher, call("local_server_install", { { "choice", { { "how", "ok" } } } }, prefs(), "second"));
    invoke(dispatcher, call("local_server_reach", { { "on", true } }, prefs(), "reach beside it"));
    auto got = answers.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    // The two answers come from different threads, so they are looked up by tag rather than by
    // position.
    std::map<std::string, platform::Answer> by_tag(got.begin(), got.end());
    EXPECT_EQ(by_tag["second"].value, texts::busy);
    EXPECT_FALSE(by_tag["second"].ok);
    EXPECT_EQ(by_tag["reach beside it"].value, (nlohmann::json { { "ok", true } }));
    EXPECT_TRUE(busy.install_busy) << "the refused call must not free the running one's flag";

    release_first.set_value();
    got = answers.wait_for(3);
    // Only the first install's answer can arrive after the release, so it is the third.
    EXPECT_EQ(got[2].first, "first");
    EXPECT_TRUE(got[2].second.value.is_null());

    struct Case {
        std::string_view how;
        nlohmann::json expected;
        bool fails;
        bool logged;
    };
    Case const cases[] = {
        { "ok", nullptr, false, false },
        { "error", "start: 端口被占用", true, false },
        // What was thrown goes to the log, never to the page.
        { "throw", texts::task_not_done, true, true },
    };
    // Three answers so far: second, reach and first; each case below adds exactly one.
    std::size_t seen = 3;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.how);
        ::testing::internal::CaptureStderr();
        // The flag is free again whatever the previous run did, so this one is accepted.
        invoke(dispatcher,
            call("local_server_install", { { "choice", { { "how", c.how } } } }, prefs(), std::string(c.how)));
        got = answers.wait_for(++seen);
        auto const log = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(got.size(), seen);
        auto const& answer = got.back().second;
        EXPECT_EQ(answer.ok, !c.fails);
        EXPECT_EQ(answer.value, c.expected);
        // Only the throwing case should write a line naming the command and task and ending with
        // the exception text.
        EXPECT_EQ(
            log.find("parvel: local_server_install (task ") != std::string::npos && log.ends_with(": Failed: boom\n"),
            c.logged)
            << log;
        EXPECT_FALSE(busy.install_busy);
    }
    // Four runs: the first install plus one per case; the refused second never ran its work.
    EXPECT_EQ(run.load(), 4);
    EXPECT_FALSE(busy.reach_busy);
}

// Each task is submitted under the calling window's label, in the same order as the invokes,
// whichever window it came from.
TEST_F(DispatcherTest, BlockingPartsRunWithinTheCallingWindowsShare)
{
    std::vector<CommandDefinition> table;
    table.push_back({ .name = "computers_get",
        .check = [](CallingWindow const&) -> Result<void> { return {}; },
        .async_prepare = [](CommandInput const&) -> Result<BlockingWork> {
            return BlockingWork([]() -> Result<nlohmann::json> { return nlohmann::json(nullptr); });
        } });
    Dispatcher dispatcher(std::move(table), busy, threads.runner());
    invoke(dispatcher,
        call("computers_get", nlohmann::json::object(), window("computers", "app://localhost/computers.html")));
    invoke(dispatcher, call("computers_get", nlohmann::json::object(), prefs()));
    answers.wait_for(2);
    EXPECT_EQ(threads.labels(), (std::vector<std::string> { "computers", "prefs" }));
}

// The runner discards every task unrun; the dispatcher must still answer each call and free the
// flag.
TEST_F(DispatcherTest, FailedTaskAnswersTheCommandsFixedText)
{
    std::vector<CommandDefinition> table;
    table.push_back({ .name = "computers_get",
        .check = [](CallingWindow const&) -> Result<void> { return {}; },
        .async_prepare = [](CommandInput const&) -> Result<BlockingWork> {
            return BlockingWork([]() -> Result<nlohmann::json> { throw std::runtime_error("lost"); });
        },
        .task_failure_text = "无法读取电脑状态" });
    table.push_back({ .name = "local_server_reach",
        .args = { { "on", ArgKind::Flag } },
        .check = [](CallingWindow const&) -> Result<void> { return {}; },
        .async_prepare = [](CommandInput const&) -> Result<BlockingWork> {
            return BlockingWork([]() -> Result<nlohmann::json> { return nlohmann::json(nullptr); });
        },
        .busy = BusyFlag::Reach });
    // A pool that drops its tasks, as one shutting down does.
    Dispatcher dispatcher(std::move(table), busy, [](std::string const&, std::function<void()>) {});
    invoke(dispatcher,
        call("computers_get", nlohmann::json::object(), window("computers", "app://localhost/computers.html"),
            "computers"));
    invoke(dispatcher, call("local_server_reach", { { "on", false } }, prefs(), "reach"));
    auto got = answers.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    // A command with `task_failure_text` answers that text; one without it answers the shared
    // `texts::task_not_done`.
    EXPECT_EQ(got[0].second.value, "无法读取电脑状态");
    EXPECT_EQ(got[1].second.value, texts::task_not_done);
    EXPECT_FALSE(busy.reach_busy);
}

// The runner fails the test if reached: a refusal from prepare must answer its message and submit
// nothing.
TEST_F(DispatcherTest, PrepareRefusalFreesTheFlagAndRunsNoWork)
{
    std::vector<CommandDefinition> table;
    table.push_back({ .name = "local_server_install",
        .args = { { "choice", ArgKind::Record } },
        .check = host_check(),
        .async_prepare = [](CommandInput const&) -> Result<BlockingWork> {
            return Error::make(ErrorCode::Refused, "这台设备尚未登记。");
        },
        .busy = BusyFlag::Install });
    Dispatcher dispatcher(
        std::move(table), busy, [](std::string const&, std::function<void()>) { ADD_FAILURE() << "work submitted"; });
    invoke(dispatcher, call("local_server_install", { { "choice", nlohmann::json::object() } }, prefs()));
    auto got = answers.wait_for(1);
    EXPECT_EQ(got[0].second.value, "这台设备尚未登记。");
    EXPECT_FALSE(busy.install_busy);
}

TEST(DispatcherOnThePlatform, CallsNotStartedGoWithTheirPageInOneLine)
{
    // A window's share runs one call at a time; five wait for a body that is held. When the page
    // goes, the four that had not started never run, each is answered once (where a page may
    // still hear it), and one line tells of them all; a call of the next page runs.
    enum class Goes { NewDocument, WebProcessEnded, WindowClosed };
    struct Case {
        std::string_view name;
        Goes goes;
    };
    Case const cases[] = {
        { "a new document", Goes::NewDocument },
        { "its web process ended", Goes::WebProcessEnded },
        { "the window closed", Goes::WindowClosed },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // One blocking task per window makes the other four calls queue behind the held first one.
        platform::HeadlessPlatform app({ .blocking_threads = 4, .blocking_tasks_per_window = 1 });
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        int started = 0;
        std::vector<CommandDefinition> table;
        table.push_back({ .name = "slow_call",
            .check = [](CallingWindow const&) -> Result<void> { return {}; },
            .async_prepare = [&](CommandInput const&) -> Result<BlockingWork> {
                return BlockingWork([&]() -> Result<nlohmann::json> {
                    std::unique_lock lock(mutex);
                    ++started;
                    changed.wait(lock, [&] { return released; });
                    return nlohmann::json("done");
                });
            },
            .task_failure_text = "没有完成" });
        BusyFlags busy;
        // Held by shared pointer so the reader installed below keeps the dispatcher alive for as
        // long as the platform may call it.
        auto dispatcher = std::make_shared<Dispatcher>(std::move(table), busy, commands::platform_blocking_runner(app));
        app.set_command_reader([dispatcher](platform::CommandCall& call) { return dispatcher->read(call); });
        ASSERT_FALSE(
            app.create_window({ .label = "models", .url = "app://localhost/models.html", .title = "x" }).is_error());
        std::vector<std::shared_ptr<platform::HeadlessPlatform::PageAnswer>> calls;
        for (int i = 0; i < 5; ++i)
            calls.push_back(app.page_invoke("models", "slow_call", nlohmann::json::object()));
        auto started_now = [&] {
            std::lock_guard lock(mutex);
            return started;
        };
        // Waits until the first call's body is actually running before the page goes, so exactly
        // four calls are still queued.
        ASSERT_TRUE(app.pump_until([&] { return started_now() == 1; }));

        ::testing::internal::CaptureStderr();
        if (c.goes == Goes::NewDocument)
            app.fire_page_load("models", "app://localhost/models.html", platform::PageLoadStage::Started);
        else if (c.goes == Goes::WebProcessEnded)
            app.fire_web_process_ended("models");
        else
            ASSERT_FALSE(app.destroy_window("models").is_error());
        // After a closed window there is no page to ask, so `next` stays null in that case.
        std::shared_ptr<platform::HeadlessPlatform::PageAnswer> next;
        if (c.goes != Goes::WindowClosed)
            next = app.page_invoke("models", "slow_call", nlohmann::json::object());
        app.pump();
        auto const log = ::testing::internal::GetCapturedStderr();
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
        // Two bodies in all: the held first one and the new page's call. The four queued calls
        // were answered with the failure text and never started, and the window counts six
        // answers: five old and one new.
        if (next) {
            ASSERT_TRUE(app.pump_until([&] { return next->done; }));
            EXPECT_EQ(next->value, "done");
            EXPECT_EQ(started_now(), 2);
            ASSERT_TRUE(app.pump_until([&] { return calls[0]->done; }));
            for (std::size_t i = 0; i < calls.size(); ++i) {
                SCOPED_TRACE(i);
                EXPECT_TRUE(calls[i]->done);
                EXPECT_EQ(calls[i]->value, nlohmann::json(i == 0 ? "done" : "没有完成"));
            }
            EXPECT_EQ(app.window("models")->answers, 6);
        } else {
            // With the window gone, waiting for the pool to go idle shows nothing else was
            // started.
            ASSERT_TRUE(app.pump_until([&] { return app.blocking_pool().running() == 0; }));
            EXPECT_EQ(started_now(), 1);
        }
        // Exactly one line with "dropped" must name the window and the count of four.
        std::vector<std::string> dropped;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("dropped") != std::string::npos)
                dropped.push_back(line);
        }
        ASSERT_EQ(dropped.size(), 1u) << log;
        EXPECT_NE(dropped[0].find("models"), std::string::npos) << dropped[0];
        EXPECT_NE(dropped[0].find("4 calls"), std::string::npos) << dropped[0];
    }
}
