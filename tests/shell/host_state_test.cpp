/*
 * Each `HostState` slot keeps only the newest value stored. Taking it returns that value once and
 * leaves the slot empty, so a second take gives `nullopt`. Pair link, welcome mode and pending
 * link each have their own slot.
 */
#include "shell/host_state.h"

#include <gtest/gtest.h>

using shell::HostState;
using shell::PairLink;

TEST(HostState, SlotsKeepTheNewestValueUntilTaken)
{
    HostState state;
    state.store_pair_link({ "https://a.example", "AAAAAAAAAAAA" });
    state.store_pair_link({ "https://b.example", "BBBBBBBBBBBB" });
    EXPECT_EQ(state.take_pending_pair_link(), (PairLink { "https://b.example", "BBBBBBBBBBBB" }));
    EXPECT_EQ(state.take_pending_pair_link(), std::nullopt);

    state.set_welcome_mode("owner");
    state.set_welcome_mode("add");
    EXPECT_EQ(state.take_welcome_mode(), "add");
    EXPECT_EQ(state.take_welcome_mode(), std::nullopt);

    state.store_pending_link("parvel://connect?a");
    EXPECT_EQ(state.take_pending_link(), "parvel://connect?a");
    EXPECT_EQ(state.take_pending_link(), std::nullopt);
}
