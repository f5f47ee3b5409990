/*
 * Checks Locked, which lends its value to one callback at a time through with and wraps the
 * callback's result. A callback that throws leaves the lock poisoned. After that, with refuses
 * with ErrorCode::Busy without calling its callback.
 */
#include "support/locked.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

TEST(Locked, LendsTheValueToOneHolderAtATime)
{
    support::Locked<std::vector<int>> numbers;
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&numbers] {
            for (int i = 0; i < 1000; ++i)
                (void)numbers.with([i](auto& list) { list.push_back(i); });
        });
    }
    // Clearing the vector joins every jthread, so all 4 × 1000 pushes are done before the size is
    // read.
    threads.clear();
    auto size = numbers.with([](auto const& list) { return list.size(); });
    ASSERT_FALSE(size.is_error());
    EXPECT_EQ(size.value(), 4000u);
}

TEST(Locked, HolderLeavingByExceptionPoisonsTheLock)
{
    support::Locked<int> counter(1);
    EXPECT_THROW((void)counter.with([](int& value) {
        value = 2;
        throw std::runtime_error("half done");
    }),
        std::runtime_error);
    EXPECT_TRUE(counter.is_poisoned());

    bool called = false;
    auto after = counter.with([&](int& value) {
        called = true;
        return value;
    });
    ASSERT_TRUE(after.is_error());
    EXPECT_EQ(after.error().code, ErrorCode::Busy);
    EXPECT_FALSE(called);

    // Still usable from another thread: the mutex itself was released.
    std::jthread other([&] { EXPECT_TRUE(counter.with([](int&) {}).is_error()); });
}
