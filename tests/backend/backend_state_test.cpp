/*
 * Tests Backend, which keeps one recorded home: the child in one slot and its info (pid, port,
 * pairing ticket, creation time) in another, with record_started_home filling them and
 * take_pairing_ticket, stop_home, the status queries and watch_home_exit reading them. The tests
 * drive it with real /bin/sleep children so kills and exits are real; each helper aborts rather
 * than failing an assertion, since assertions cannot be used in a constructor. They check the
 * ticket's sixty-second limit and single use, the error texts for mismatched or broken slots,
 * refusal and killing of children that cannot be recorded, and when the exit watch reports.
 */
#include "backend/backend_state.h"

#include "backend/texts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

using namespace backend;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// A child that lives long enough for any test; abort is used because a spawn failure cannot be
// reported through a gtest assertion here.
support::Child sleeper()
{
    auto child = support::Child::spawn({ .argv = { "/bin/sleep", "60" } });
    if (child.is_error())
        std::abort();
    return child.release_value();
}

std::uint32_t pid_of(support::Child const& child)
{
    return static_cast<std::uint32_t>(child.pid());
}

// Signal 0 only tests that the pid exists; a zombie still counts, so false also shows the child
// was reaped.
bool pid_alive(pid_t pid)
{
    return ::kill(pid, 0) == 0;
}

// One fixed ticket whose value the tests compare against what take_pairing_ticket returns.
std::string const ticket = "pvl_" + std::string(64, 'a');

// A backend with a recorded sleeper on port 8123, created at `created`.
struct Recorded {
    // Declared first, so it exists before the constructor records the child into it.
    Backend backend;
    std::uint32_t pid = 0;
    // Set before the constructor body runs, and passed to new_home_info so tests can place take
    // times relative to the record's creation.
    Clock::time_point created = Clock::now();

    Recorded()
    {
        auto child = sleeper();
        pid = pid_of(child);
        // Port 8123 is the value every test compares against; a failed record aborts because the
        // fixture cannot assert.
        auto recorded = backend.record_started_home(std::move(child), new_home_info(pid, 8123, ticket, created));
        if (recorded.is_error())
            std::abort();
    }
};

}

TEST(BackendState, TicketExpiresExactlyAtSixtySeconds)
{
    {
        Recorded home;
        // One nanosecond before the 60 s mark the ticket is still valid.
        auto taken = home.backend.take_pairing_ticket(home.pid, 8123, home.created + 60s - 1ns);
        ASSERT_FALSE(taken.is_error());
        EXPECT_EQ(taken.value(), ticket);
    }
    {
        Recorded home;
        // At exactly created + 60 s the ticket counts as expired.
        auto taken = home.backend.take_pairing_ticket(home.pid, 8123, home.created + 60s);
        ASSERT_TRUE(taken.is_error());
        EXPECT_EQ(taken.error().user_text, texts::ticket_expired);
        // The expired ticket is gone.
        auto again = home.backend.take_pairing_ticket(home.pid, 8123, home.created);
        ASSERT_TRUE(again.is_error());
        EXPECT_EQ(again.error().user_text, texts::ticket_already_tried);
    }
}

TEST(BackendState, TicketIsHandedOutOnce)
{
    Recorded home;
    // While the ticket is untaken the home reports its pid and port as one that still holds a
    // ticket.
    ASSERT_EQ(home.backend.home_with_pairing_ticket(), std::pair(home.pid, std::uint16_t(8123)));
    ASSERT_FALSE(home.backend.take_pairing_ticket(home.pid, 8123, home.created).is_error());

    auto second = home.backend.take_pairing_ticket(home.pid, 8123, home.created);
    ASSERT_TRUE(second.is_error());
    EXPECT_EQ(second.error().user_text, texts::ticket_already_tried);
    // Taking the ticket ends the ticket only; the home still counts as running on the same pid and
    // port.
    EXPECT_FALSE(home.backend.home_with_pairing_ticket());
    EXPECT_EQ(home.backend.running_home_port(), 8123);
    EXPECT_TRUE(home.backend.is_same_home_running(home.pid, 8123));
}

TEST(BackendState, TakingChecksTexts)
{
    struct Case {
        char const* name;
        std::function<Result<std::string>(Recorded&)> take;
        std::string_view first;
        std::string_view then;
    };
    // Each case makes one failing take, then a correct take shows what is left: a pid or port
    // mismatch uses the ticket up, a broken slot keeps failing the same way, discard removes the
    // ticket, and a stopped home reports stopped.
    Case const cases[] = {
        { "wrong port", [](Recorded& h) { return h.backend.take_pairing_ticket(h.pid, 8124, h.created); },
            texts::backend_changed_restart, texts::ticket_already_tried },
        { "wrong pid", [](Recorded& h) { return h.backend.take_pairing_ticket(h.pid + 1, 8123, h.created); },
            texts::backend_changed_restart, texts::ticket_already_tried },
        { "child lock broken",
            [](Recorded& h) {
                // A broken child slot makes the home unverifiable, so no ticket can be handed out.
                h.backend.break_slot_for_testing(Backend::Slot::Child);
                return h.backend.take_pairing_ticket(h.pid, 8123, h.created);
            },
            texts::backend_unverifiable, texts::backend_unverifiable },
        { "record lock broken",
            [](Recorded& h) {
                // A broken info slot fails with the pairing text rather than the backend text.
                h.backend.break_slot_for_testing(Backend::Slot::Info);
                return h.backend.take_pairing_ticket(h.pid, 8123, h.created);
            },
            texts::pairing_unverifiable, texts::pairing_unverifiable },
        { "discarded",
            [](Recorded& h) {
                h.backend.discard_pairing_ticket(h.pid, 8123);
                return h.backend.take_pairing_ticket(h.pid, 8123, h.created);
            },
            texts::ticket_already_tried, texts::ticket_already_tried },
        { "stopped",
            [](Recorded& h) {
                h.backend.stop_home();
                return h.backend.take_pairing_ticket(h.pid, 8123, h.created);
            },
            texts::backend_stopped, texts::backend_stopped },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded home;
        auto first = c.take(home);
        ASSERT_TRUE(first.is_error());
        EXPECT_EQ(first.error().user_text, c.first);
        auto then = home.backend.take_pairing_ticket(home.pid, 8123, home.created);
        ASSERT_TRUE(then.is_error());
        EXPECT_EQ(then.error().user_text, c.then);
    }
}

TEST(BackendState, ExitedChildCountsAsStoppedButStaysRecorded)
{
    // The child is killed behind Backend's back, as if it had ended on its own.
    Recorded home;
    ASSERT_EQ(::kill(static_cast<pid_t>(home.pid), SIGKILL), 0);
    // The reaping happens inside the status query; poll until it sees the exit.
    auto deadline = Clock::now() + 10s;
    // Each running_home_port call may reap the child, so the loop repeats it until the exit is
    // seen or 10 s pass.
    while (home.backend.running_home_port() && Clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_FALSE(home.backend.running_home_port());
    EXPECT_FALSE(home.backend.home_with_pairing_ticket());
    EXPECT_FALSE(home.backend.is_same_home_running(home.pid, 8123));

    // The exited home still holds its record, so a take reports that the backend changed rather
    // than that it stopped.
    auto taken = home.backend.take_pairing_ticket(home.pid, 8123, home.created);
    ASSERT_TRUE(taken.is_error());
    EXPECT_EQ(taken.error().user_text, texts::backend_changed_restart);

    // A new child is refused while the exited one fills the slot, and is killed.
    auto replacement = sleeper();
    auto replacement_pid = replacement.pid();
    // The slot stays filled by the exited child, so recording another is refused, and the refused
    // child is killed rather than left running.
    auto refused = home.backend.record_started_home(
        std::move(replacement), new_home_info(static_cast<std::uint32_t>(replacement_pid), 8200, ticket));
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().user_text, texts::backend_changed);
    EXPECT_FALSE(pid_alive(replacement_pid));

    // Only stop_home frees the slot; after it a new child on port 8200 records and runs.
    home.backend.stop_home();
    auto next = sleeper();
    auto next_pid = pid_of(next);
    EXPECT_FALSE(home.backend.record_started_home(std::move(next), new_home_info(next_pid, 8200, ticket)).is_error());
    EXPECT_EQ(home.backend.running_home_port(), 8200);
}

TEST(BackendState, RecordingRefusesMismatchesAndBrokenSlots)
{
    struct Case {
        char const* name;
        std::optional<Backend::Slot> broken;
        std::uint32_t pid_offset;
        std::string_view expected;
    };
    // A pid offset of 1 makes the info disagree with the child; the broken-slot cases use the real
    // pid so only the slot can cause the refusal.
    Case const cases[] = {
        { "pid differs", std::nullopt, 1, texts::backend_changed },
        { "child slot broken", Backend::Slot::Child, 0, texts::backend_state_unavailable },
        { "record slot broken", Backend::Slot::Info, 0, texts::pairing_state_unavailable },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Backend backend;
        if (c.broken)
            backend.break_slot_for_testing(*c.broken);
        auto child = sleeper();
        auto pid = child.pid();
        auto recorded = backend.record_started_home(
            std::move(child), new_home_info(static_cast<std::uint32_t>(pid) + c.pid_offset, 8123, ticket));
        ASSERT_TRUE(recorded.is_error());
        EXPECT_EQ(recorded.error().user_text, c.expected);
        // Every refusal must kill the child that could not be recorded.
        EXPECT_FALSE(pid_alive(pid)) << "a refused child must not be left running";
        EXPECT_FALSE(backend.running_home_port());
    }
}

TEST(BackendState, StopKillsAndForgets)
{
    Backend empty;
    // Stopping with nothing recorded must be harmless.
    empty.stop_home();
    EXPECT_FALSE(empty.running_home_port());

    Recorded home;
    home.backend.stop_home();
    EXPECT_FALSE(pid_alive(static_cast<pid_t>(home.pid)));
    EXPECT_FALSE(home.backend.running_home_port());
    EXPECT_FALSE(home.backend.is_same_home_running(home.pid, 8123));

    // A broken record slot still lets the child be stopped.
    Recorded other;
    // With the info slot broken, stop_home still reaches the child slot and kills it.
    other.backend.break_slot_for_testing(Backend::Slot::Info);
    other.backend.stop_home();
    EXPECT_FALSE(pid_alive(static_cast<pid_t>(other.pid)));
}

TEST(BackendState, WatchReportsOnlyAnEndOfItsOwn)
{
    struct Case {
        char const* name;
        std::function<void(Recorded&)> act;
        std::optional<support::ExitStatus> expected;
    };
    // An exit the backend did not cause is reported once with its status, here signal SIGTERM and
    // no exit code; a stop through stop_home must not be reported.
    Case const cases[] = {
        { "ends on its own", [](Recorded& home) { ::kill(static_cast<pid_t>(home.pid), SIGTERM); },
            support::ExitStatus { .code = std::nullopt, .signal = SIGTERM } },
        { "stopped by us", [](Recorded& home) { home.backend.stop_home(); }, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded home;
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<support::ExitStatus> reported;
        // Arguments: the pid and port of the home to watch, the poll interval, and the callback;
        // the callback runs on another thread, hence the mutex and condition variable.
        home.backend.watch_home_exit(home.pid, 8123, 20ms, [&](support::ExitStatus status) {
            std::lock_guard lock(mutex);
            reported.push_back(status);
            changed.notify_all();
        });
        c.act(home);
        std::unique_lock lock(mutex);
        // A report, or for a stopped home long enough for many passes of the watch.
        changed.wait_for(lock, c.expected ? 10s : 500ms, [&] { return !reported.empty(); });
        if (c.expected) {
            ASSERT_EQ(reported.size(), 1u);
            EXPECT_EQ(reported[0], *c.expected);
        } else {
            EXPECT_TRUE(reported.empty());
        }
    }
}

// Stopping the watch waits for a report under way and silences the watch for good: what the
// report reaches may be torn down right after.
TEST(BackendState, StoppedWatchHasFinishedAndReportsNoMore)
{
    Recorded home;
    std::atomic<int> started { 0 };
    std::atomic<bool> finished { false };
    // The callback records that it began, then sleeps so stop_watching is called while it is still
    // running.
    home.backend.watch_home_exit(home.pid, 8123, 20ms, [&](support::ExitStatus) {
        started.fetch_add(1);
        std::this_thread::sleep_for(300ms); // a report that takes its time
        finished = true;
    });
    ::kill(static_cast<pid_t>(home.pid), SIGTERM);
    auto const deadline = Clock::now() + 10s;
    // The watch has begun its report once started is 1; 10 s bounds the wait on a slow machine.
    while (started.load() == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(started.load(), 1);
    home.backend.stop_watching();
    // stop_watching must not return before the report under way has finished.
    EXPECT_TRUE(finished.load()) << "the report was still running";

    Recorded second;
    // The same counter is reused, so any report from this second watch would raise it above 1.
    second.backend.watch_home_exit(second.pid, 8123, 20ms, [&](support::ExitStatus) { started.fetch_add(1); });
    second.backend.stop_watching();
    ::kill(static_cast<pid_t>(second.pid), SIGTERM);
    // 200 ms covers about ten 20 ms passes, long enough for a watch still running to have reported
    // the kill.
    std::this_thread::sleep_for(200ms); // many passes of a watch that should be gone
    EXPECT_EQ(started.load(), 1);
}
