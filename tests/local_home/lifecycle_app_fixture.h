#pragma once

#include "backend/local_state.h"
#include "local_home/client_windows.h"
#include "local_home/hold_timer.h"
#include "local_home/page_calls.h"
#include "main/live_fixture.h"
#include "main/local_home_wiring.h"
#include "main/startup.h"
#include "platform/app_url.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <tuple>
#include <vector>

// A wall clock and a monotonic clock that stand still until the test moves them, with timers on
// the monotonic one as the system's are. `pass` moves both clocks and fires each timer that comes
// due on the way, at its time and on the test's thread; `set_wall` moves the wall clock alone, as a
// computer that slept or a clock that was set does.
class ManualClock {
public:
    explicit ManualClock(std::uint64_t now_ms)
        : m_wall(now_ms)
    {
    }

    local_home::LifecycleClock lifecycle_clock()
    {
        return {
            .now_ms = [this] { return now(); },
            .after =
                [this](std::chrono::milliseconds span, std::function<void()> then) {
                    std::lock_guard lock(m_mutex);
                    m_sleeps.push_back(span);
                    if (m_closed)
                        return;
                    auto const due = m_monotonic + std::max(span, std::chrono::milliseconds(0));
                    m_waiting.push_back({ due, m_begun++, std::move(then) });
                },
        };
    }

    std::uint64_t now() const
    {
        std::lock_guard lock(m_mutex);
        return m_wall;
    }
    std::vector<std::chrono::milliseconds> sleeps() const
    {
        std::lock_guard lock(m_mutex);
        return m_sleeps;
    }
    // Timers waiting or firing.
    std::size_t running() const
    {
        std::lock_guard lock(m_mutex);
        return m_waiting.size() + m_firing;
    }

    // Time passes: both clocks move on by `span`, and the timers due meanwhile fire in the order
    // they come due (then in the order they began), each with the clocks at its time.
    void pass(std::chrono::milliseconds span)
    {
        std::unique_lock lock(m_mutex);
        auto const target = m_monotonic + span;
        for (;;) {
            auto next = std::min_element(m_waiting.begin(), m_waiting.end(),
                [](Timer const& a, Timer const& b) { return std::tie(a.due, a.order) < std::tie(b.due, b.order); });
            auto const until = next != m_waiting.end() && next->due <= target ? next->due : target;
            m_wall += static_cast<std::uint64_t>((until - m_monotonic).count());
            m_monotonic = until;
            if (next == m_waiting.end() || next->due > target)
                return;
            auto then = std::move(next->then);
            m_waiting.erase(next);
            ++m_firing;
            lock.unlock();
            then();
            lock.lock();
            --m_firing;
        }
    }
    // Time passes until the wall clock reads `wall_ms`.
    void pass_to(std::uint64_t wall_ms) { pass(std::chrono::milliseconds(wall_ms - now())); }
    // The wall clock is set to `wall_ms`; no timer notices.
    void set_wall(std::uint64_t wall_ms)
    {
        std::lock_guard lock(m_mutex);
        m_wall = wall_ms;
    }
    // Timers waiting now or begun later never fire.
    void close()
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_waiting.clear();
    }

private:
    struct Timer {
        std::chrono::milliseconds due;
        std::uint64_t order;
        std::function<void()> then;
    };

    mutable std::mutex m_mutex;
    std::uint64_t m_wall;
    std::chrono::milliseconds m_monotonic { 0 };
    std::vector<std::chrono::milliseconds> m_sleeps;
    std::vector<Timer> m_waiting;
    std::uint64_t m_begun = 0;
    std::size_t m_firing = 0;
    bool m_closed = false;
};

// The application's command handler on the headless platform with the stand-in home, a manual
// clock and the two shell windows open on the shell page, both listening to the local home's
// events; the pages' calls (call, ok, failure) wait up to a minute.
struct LifecycleApp : LiveApp, local_home::testing::PageCalls {
    using Json = nlohmann::json;

    // 2026-12-13 18:00:00 UTC.
    static constexpr std::uint64_t start_ms = 1'797'184'800'000;

    LifecycleApp()
        : PageCalls(platform, std::chrono::seconds(60))
    {
        // Nothing is set up yet: each test records what it needs.
        std::filesystem::remove(home.config_dir() / backend::local_state_file_name);
        home.write_control(Json::object());
        app::install_handlers(app);
        services().clock = clock.lifecycle_clock();
        EXPECT_FALSE(platform.add_capability(local_home::shell_windows_capability()).is_error());
        for (auto const* label : { "welcome", "prefs" }) {
            EXPECT_FALSE(platform
                             .create_window(
                                 { .label = label, .url = platform::app_page_url("shell/index.html"), .title = label })
                             .is_error());
            platform.page_listen(label, "local-server://status");
            platform.page_listen(label, "local-server://step");
        }
        platform.pump();
    }

    ~LifecycleApp()
    {
        // Timers hold the clock; none may fire after it is gone.
        clock.close();
    }

    std::size_t hold_timers() const { return clock.running(); }

    // Payloads of `event` delivered to `label` so far.
    std::vector<Json> events(std::string const& label, std::string const& event)
    {
        platform.pump();
        std::vector<Json> payloads;
        if (auto const* window = platform.window(label)) {
            for (auto const& [name, payload] : window->delivered_events) {
                if (name == event)
                    payloads.push_back(payload);
            }
        }
        return payloads;
    }
    std::vector<std::string> phases(std::string const& label = "prefs")
    {
        std::vector<std::string> seen;
        for (auto const& status : events(label, "local-server://status"))
            seen.push_back(status.value("phase", ""));
        return seen;
    }

    // Pids of the stand-in servers started so far, in order.
    std::vector<std::uint32_t> servers() const
    {
        std::vector<std::uint32_t> pids;
        for (auto const& start : home.events("start")) {
            if (start.value("mode", "") == "server")
                pids.push_back(start.value("pid", 0u));
        }
        return pids;
    }

    backend::LocalState record() const { return backend::load_local_state(home.config_dir(), home.data_dir()); }
    void save_record(backend::LocalState const& state) const
    {
        ASSERT_FALSE(backend::save_local_state(home.config_dir(), state).is_error());
    }
    void record_installed() const
    {
        backend::LocalState state;
        state.installed = true;
        state.run = true;
        save_record(state);
    }
    // A home installed and set to run, held until `held_until`, as the application finds it at
    // start-up; with the stand-in's home folder, which an installed home has.
    void record_hold(std::uint64_t held_until) const
    {
        backend::LocalState state;
        state.installed = true;
        state.run = true;
        state.held = true;
        state.held_until = held_until;
        save_record(state);
        std::filesystem::create_directories(home.data_dir() / "home");
    }

    // Waits until the phase is `phase` and no connect flow is under way any more (the flow goes
    // on after "running": it logs the live window in).
    bool wait_for_phase(std::string const& phase)
    {
        return pump_until(
            [&] {
                if (this->phase() != phase)
                    return false;
                std::unique_lock gate(states.get<local_home::State>().connection_gate, std::try_to_lock);
                return gate.owns_lock();
            },
            std::chrono::seconds(60));
    }

    ManualClock clock { start_ms };
};
