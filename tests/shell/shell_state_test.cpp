/*
 * Checks ShellState's one-value slots: a store replaces any earlier value, and a take hands it
 * over once and then reads nullopt. The phase reads off when it is unset or set empty.
 */
#include "shell/shell_state.h"

#include <gtest/gtest.h>

using shell::PairLink;
using shell::ShellState;

TEST(ShellState, SlotsKeepTheNewestValueUntilTaken)
{
    ShellState state;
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

TEST(ShellState, PhaseReadsOffWhenEmpty)
{
    ShellState state;
    EXPECT_EQ(state.phase(), "off");
    state.set_phase("running");
    EXPECT_EQ(state.phase(), "running");
    state.set_phase("");
    EXPECT_EQ(state.phase(), "off");
    // A fresh state has all four install and reach flags false.
    EXPECT_FALSE(state.install_busy || state.install_cancel || state.reach_busy || state.reach_stop);
}
