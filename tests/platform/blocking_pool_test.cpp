/*
 * Tests BlockingPool and HeadlessPlatform's main-thread posting. Work handed to run executes on a
 * pool thread, and its Result is passed to a reply posted to a MainQueue. Several tests swap in a
 * queue that runs replies at once on the posting thread, so a cancellation is seen while the call
 * that caused it is still running. HeadlessPlatform replies run only when the test pumps. The
 * tests cover exception capture, cancellation on destruction and close, per-window limits with
 * drop_window, and post_to_main_and_wait with and without a timeout.
 */
#include "platform/headless/headless_platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>

using platform::HeadlessPlatform;

TEST(BlockingPool, RunsWorkOffTheMainThreadAndRepliesOnIt)
{
    HeadlessPlatform app;
    std::optional<Result<int>> outcome;
    std::atomic<bool> work_on_main { true };
    bool reply_on_main = false;
    // A move-only capture checks that run accepts work that cannot be copied.
    auto move_only = std::make_unique<int>(41);
    app.blocking_pool().run(
        [&, value = std::move(move_only)] {
            work_on_main = app.is_main_thread();
            return *value + 1;
        },
        [&](Result<int> result) {
            reply_on_main = app.is_main_thread();
            outcome.emplace(std::move(result));
        });
    // The reply runs only during a pump, so pump_until both delivers it and bounds the wait.
    ASSERT_TRUE(app.pump_until([&] { return outcome.has_value(); }));
    EXPECT_FALSE(work_on_main);
    EXPECT_TRUE(reply_on_main);
    ASSERT_FALSE(outcome->is_error());
    EXPECT_EQ(outcome->value(), 42);
}

TEST(BlockingPool, ReportsATaskThatFailsOutright)
{
    HeadlessPlatform app;
    std::optional<Result<void>> outcome;
    app.blocking_pool().run([]() -> void { throw std::runtime_error("disk on fire"); },
        [&](Result<void> result) { outcome.emplace(std::move(result)); });
    ASSERT_TRUE(app.pump_until([&] { return outcome.has_value(); }));
    ASSERT_TRUE(outcome->is_error());
    EXPECT_EQ(outcome->error().code, ErrorCode::Failed);
    // What was thrown is for the log; the user text stays fixed.
    EXPECT_EQ(outcome->error().user_text.find("disk on fire"), std::string::npos) << outcome->error().user_text;
    // The thrown text still reaches detail, so the log keeps it.
    EXPECT_NE(outcome->error().detail.find("disk on fire"), std::string::npos);
}

TEST(BlockingPool, ShutDownCancelsQueuedWork)
{
    // Replies run at once on the posting thread, so the cancellation is seen where it happens.
    struct InlineQueue final : platform::MainQueue {
        void post(std::function<void()> task) override { task(); }
    };
    std::latch started(1);
    std::latch release(1);
    int cancelled = 0;
    {
        // One thread only, so the second task can do nothing but wait in the queue.
        platform::BlockingPool pool(std::make_shared<InlineQueue>(), 1);
        pool.run(
            [&] {
                started.count_down();
                // This task blocks until the second task's reply counts release down. That reply
                // can only come from the destructor cancelling the queued task. If destruction
                // waited for running work before cancelling the queue, the test would hang.
                release.wait();
                return 1;
            },
            [](Result<int>) {});
        started.wait();
        // The only thread is busy: this one waits in the queue until the pool goes away.
        pool.run([] { return 2; },
            [&](Result<int> result) {
                if (result.is_error() && result.error().code == ErrorCode::Cancelled)
                    ++cancelled;
                release.count_down();
            });
    }
    // Exactly one Cancelled reply; the running task's reply ignores its result.
    EXPECT_EQ(cancelled, 1);
}

TEST(BlockingPool, ClosingCancelsWaitingWorkAndWaitsForRunningWork)
{
    struct InlineQueue final : platform::MainQueue {
        void post(std::function<void()> task) override { task(); }
    };
    std::latch started(1);
    std::latch release(1);
    std::atomic<int> cancelled { 0 };
    std::atomic<bool> finished { false };
    auto count_cancelled = [&](Result<int> result) {
        if (result.is_error() && result.error().code == ErrorCode::Cancelled)
            ++cancelled;
    };
    platform::BlockingPool pool(std::make_shared<InlineQueue>(), 1);
    pool.run(
        [&] {
            started.count_down();
            release.wait();
            finished = true;
            return 1;
        },
        [](Result<int>) {});
    started.wait();
    pool.run([] { return 2; }, count_cancelled);
    // running() counts executing tasks only: one runs here while one waits.
    EXPECT_EQ(pool.running(), 1u);

    // The running work goes on past a short wait; what waited never runs, nor what comes later.
    EXPECT_FALSE(pool.close(std::chrono::milliseconds(20)));
    EXPECT_EQ(cancelled, 1);
    pool.run([] { return 3; }, count_cancelled);
    EXPECT_EQ(cancelled, 2);

    release.count_down();
    // close may be called again. With the task released, this call returns true once the running
    // work has finished.
    EXPECT_TRUE(pool.close(std::chrono::seconds(30)));
    EXPECT_TRUE(finished);
    EXPECT_EQ(pool.running(), 0u);
}

TEST(BlockingPool, EachWindowRunsWithinItsShareAndAClosedWindowsQueueIsDropped)
{
    struct InlineQueue final : platform::MainQueue {
        void post(std::function<void()> task) override { task(); }
    };
    // Counts the tasks that were destroyed without running.
    struct Task {
        explicit Task(std::atomic<int>& dropped_)
            : dropped(&dropped_)
        {
        }
        Task(Task const&) = delete;
        Task& operator=(Task const&) = delete;
        std::atomic<int>* dropped;
        bool ran = false;
        ~Task()
        {
            if (!ran)
                ++*dropped;
        }
    };
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int running = 0;
    std::atomic<int> dropped { 0 };
    auto wait_for = [&](auto done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), done);
    };
    {
        // Eight threads in total; the third argument caps each window at two concurrent tasks.
        platform::BlockingPool pool(std::make_shared<InlineQueue>(), 8, 2);
        for (int i = 0; i < 5; ++i) {
            // The Task sits in the closure through a shared_ptr, so a task destroyed without
            // running bumps dropped when its closure goes.
            pool.run_for_window("computers", [&, task = std::make_shared<Task>(dropped)] {
                task->ran = true;
                std::unique_lock lock(mutex);
                ++running;
                changed.notify_all();
                // Tasks wait here until released, so two hold the window's share and the other
                // three stay queued.
                changed.wait(lock, [&] { return released; });
            });
        }
        // Five tasks for one window, yet only two start.
        ASSERT_TRUE(wait_for([&] { return running == 2; }));
        // Another window's task, and the application's own, start while the first window waits.
        std::atomic<int> others { 0 };
        // Tasks for another window and plain run tasks still get threads while "computers" is at
        // its cap.
        pool.run_for_window("prefs", [&] {
            ++others;
            changed.notify_all();
        });
        pool.run([&] {
            ++others;
            changed.notify_all();
        });
        EXPECT_TRUE(wait_for([&] { return others == 2; }));
        EXPECT_EQ(running, 2) << "a window ran past its share";

        pool.drop_window("computers");
        // Dropping the window destroys its three waiting tasks unrun; the two running ones
        // continue until released.
        EXPECT_EQ(dropped.load(), 3);
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
    // After release and destruction, still only two ran and three were dropped, so the dropped
    // tasks never ran later.
    EXPECT_EQ(running, 2);
    EXPECT_EQ(dropped.load(), 3);
}

TEST(MainThread, PostAndWaitRunsInlineOnMainAndWaitsElsewhere)
{
    HeadlessPlatform app;
    // On the main thread the task runs inline. Queuing it would leave the main thread waiting on a
    // queue only it can pump.
    auto inline_result = app.post_to_main_and_wait([] { return 7; });
    ASSERT_FALSE(inline_result.is_error());
    EXPECT_EQ(inline_result.value(), 7);

    // The worker fills `from_worker` and then raises the flag: the main thread reads only the flag
    // until it has seen it.
    std::optional<Result<std::string>> from_worker;
    std::atomic<bool> worker_done { false };
    std::thread worker([&] {
        from_worker.emplace(app.post_to_main_and_wait([] { return std::string("answer"); }));
        worker_done = true;
    });
    // Posting from the main thread always queues: nothing runs before the pump.
    bool ran = false;
    app.post_to_main([&] { ran = true; });
    EXPECT_FALSE(ran);
    // The predicate needs one more pump that finds nothing, so the worker's queued task has run
    // before worker_done is read. join then orders the read of from_worker after the worker's
    // write.
    ASSERT_TRUE(app.pump_until([&] { return ran && app.pump() == 0 && worker_done.load(); }));
    worker.join();
    ASSERT_FALSE(from_worker->is_error());
    EXPECT_EQ(from_worker->value(), "answer");
}

TEST(MainThread, PostAndWaitTimesOutWhenTheMainThreadDoesNotAnswer)
{
    HeadlessPlatform app;
    std::optional<Result<void>> outcome;
    // Nothing pumps while the worker waits, so the 50 ms wait expires with TimedOut.
    std::thread worker([&] { outcome.emplace(app.post_to_main_and_wait([] {}, std::chrono::milliseconds(50))); });
    worker.join();
    ASSERT_TRUE(outcome->is_error());
    EXPECT_EQ(outcome->error().code, ErrorCode::TimedOut);
    app.pump(); // the task still runs later, harmlessly
}
