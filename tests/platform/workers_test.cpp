/*
 * Checks that platform::Workers counts running workers per name and in total, and that
 * wait_for_all returns false while any worker is still inside its function and true once all of
 * them have returned.
 */
#include "platform/workers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace std::chrono_literals;

TEST(Workers, CountsWorkersByNameUntilTheyReturnAndWaitsForAll)
{
    platform::Workers workers;
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    // Each worker blocks on the condition variable until `released` is set, so all three stay
    // running while they are counted.
    auto held = [&] {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return released; });
    };
    workers.start("check", held);
    workers.start("check", held);
    workers.start("poller", held);
    EXPECT_EQ(workers.running("check"), 2);
    EXPECT_EQ(workers.running("poller"), 1);
    EXPECT_EQ(workers.running("other"), 0);
    EXPECT_EQ(workers.running(), 3);
    // The wait has an end while a worker is held.
    EXPECT_FALSE(workers.wait_for_all(20ms));
    EXPECT_EQ(workers.running(), 3);

    {
        // The flag is set under the mutex before notify_all, so no worker that is about to wait
        // can miss it.
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    EXPECT_TRUE(workers.wait_for_all(30s));
    EXPECT_EQ(workers.running(), 0);
    EXPECT_EQ(workers.running("check"), 0);
    EXPECT_EQ(workers.running("poller"), 0);
}
