#include "local_home/state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

using local_home::State;

TEST(State, PhaseReadsOffWhenEmpty)
{
    State state;
    EXPECT_EQ(state.phase(), "off");
    state.set_phase("running");
    EXPECT_EQ(state.phase(), "running");
    state.set_phase("");
    EXPECT_EQ(state.phase(), "off");
    EXPECT_FALSE(state.install_busy || state.install_cancel || state.reach_busy || state.reach_stop);
}

// Statuses made on several threads at once: the one with the greater number never shows an
// older phase than one with a smaller number, so a page that keeps the greatest keeps the newest.
TEST(State, StatusReadingsNumberThePhasesInTheOrderTheyWereStored)
{
    State state;
    EXPECT_EQ(state.read_phase_for_status().phase, "off");
    constexpr int writes = 2000;
    std::vector<std::vector<State::PhaseReading>> seen(3);
    {
        std::vector<std::jthread> threads;
        threads.emplace_back([&] {
            // The failure text numbers the writes.
            for (int i = 1; i <= writes; ++i)
                state.set_phase("failing", std::to_string(i));
        });
        for (auto& readings : seen) {
            threads.emplace_back([&state, &readings] {
                for (int i = 0; i < writes; ++i)
                    readings.push_back(state.read_phase_for_status());
            });
        }
    }
    std::vector<State::PhaseReading> all;
    for (auto const& readings : seen)
        all.insert(all.end(), readings.begin(), readings.end());
    std::sort(all.begin(), all.end(), [](auto const& a, auto const& b) { return a.sequence < b.sequence; });
    int newest_write = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (i > 0) {
            ASSERT_LT(all[i - 1].sequence, all[i].sequence) << "two statuses share a number";
        }
        int const write = all[i].phase == "off" ? 0 : std::stoi(all[i].failure);
        ASSERT_GE(write, newest_write) << "status " << all[i].sequence << " shows an older phase";
        newest_write = write;
    }
}
