#pragma once

#include "backend/local_state.h"
#include "local_home/client_windows.h"
#include "local_home/hold_timer.h"
#include "local_home/page_calls.h"
#include "main/live_fixture.h"
#include "main/local_home_wiring.h"
#include "main/startup.h"
#include "platform/app_url.h"

#include <deque>
#include <functional>
#include <limits>
#include <mutex>

// A wall clock that stands still until the test moves it, and a timer that fires when the test
// says: timers fire in the order they began, on the thread that wakes them (or, woken before
// they began, on the one that starts them).
class ManualClock {
public:
    explicit ManualClock(std::uint64_t now_ms)
        : m_now(now_ms)
    {
    }

    local_home::LifecycleClock lifecycle_clock()
    {
        return {
            .now_ms =
                [this] {
                    std::lock_guard lock(m_mutex);
                    return m_now;
                },
            .after =
                [this](std::chrono::milliseconds span, std::function<void()> then) {
                    {
                        std::lock_guard lock(m_mutex);
                        m_sleeps.push_back(span);
                        m_waiting.push_back(std::move(then));
                    }
                    fire_woken();
                },
        };
    }

    std::uint64_t now() const
    {
        std::lock_guard lock(m_mutex);
        return m_now;
    }
    std::vector<std::chrono::milliseconds> sleeps() const
    {
        std::lock_guard lock(m_mutex);
        return m_sleeps;
    }
    // Timers begun and not yet done.
    std::size_t running() const
    {
        std::lock_guard lock(m_mutex);
        return m_sleeps.size() - m_done;
    }
    // Sets the clock to `now_ms` and fires the oldest timer not yet fired.
    void wake_next(std::uint64_t now_ms)
    {
        {
            std::lock_guard lock(m_mutex);
            m_now = now_ms;
            ++m_woken;
        }
        fire_woken();
    }
    void wake_all()
    {
        {
            std::lock_guard lock(m_mutex);
            m_woken = std::numeric_limits<std::size_t>::max();
        }
        fire_woken();
    }

private:
    void fire_woken()
    {
        for (;;) {
            std::function<void()> then;
            {
                std::lock_guard lock(m_mutex);
                if (m_fired >= m_waiting.size() || m_fired >= m_woken)
                    return;
                then = std::move(m_waiting[m_fired++]);
            }
            then();
            std::lock_guard lock(m_mutex);
            ++m_done;
        }
    }

    mutable std::mutex m_mutex;
    std::uint64_t m_now;
    std::vector<std::chrono::milliseconds> m_sleeps;
    std::deque<std::function<void()>> m_waiting;
    std::size_t m_woken = 0;
    std::size_t m_fired = 0;
    std::size_t m_done = 0;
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
        // Timers hold the clock; none may outlive it.
        clock.wake_all();
        EXPECT_TRUE(pump_until([&] { return hold_timers() == 0u; }));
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
