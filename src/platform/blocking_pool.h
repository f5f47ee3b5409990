#pragma once

#include "platform/main_queue.h"
#include "platform/texts.h"
#include "support/result.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace platform {

// Threads for work that blocks (disk, child processes, dialogs, sockets), so that the main
// thread never waits. Threads are started as work arrives, up to a limit; work beyond it queues.
// Work done for a window has a share: at most `tasks_per_window` of one window's tasks run at
// once, the rest wait in that window's own queue, and free threads take the windows' queues in
// turn, so one window's slow work never holds another window's. Destroying the pool lets
// running work finish, cancels queued work and joins the threads.
class BlockingPool {
public:
    BlockingPool(std::shared_ptr<MainQueue> main_queue, std::size_t max_threads = 32, std::size_t tasks_per_window = 8);
    ~BlockingPool();
    BlockingPool(BlockingPool const&) = delete;
    BlockingPool& operator=(BlockingPool const&) = delete;

    // Runs `work` on a pool thread and hands its outcome to `reply` on the main thread: the
    // value, or an error (ErrorCode::Cancelled or Failed) whose user_text describes how the
    // task itself failed (an escaped exception, or the pool shut down before it ran). Any thread
    // may call this; `work` and `reply` may be move-only.
    template<typename Work, typename Reply> void run(Work work, Reply reply);

    // Runs `work` on a pool thread; its outcome is not collected. Any thread.
    void run(std::function<void()> work);

    // Runs `work` for the window `label`, within its share; its outcome is not collected. Work
    // dropped before it ran (drop_window) is destroyed without running. Any thread.
    void run_for_window(std::string const& label, std::function<void()> work);

    // The window's work that has not started is dropped (destroyed on this thread, without
    // running); what runs finishes. Answers how many pieces were dropped. Any thread.
    std::size_t drop_window(std::string const& label);

    // The application exits: work that has not started, and work given later, is cancelled as
    // at destruction, and this waits at most `limit` for the work that runs to end. Answers
    // whether none runs. Any thread but a pool thread.
    bool close(std::chrono::milliseconds limit);

    // How many pieces of work run right now. Any thread.
    std::size_t running() const;

    // Waits at most `limit` until no work runs or waits; answers whether none does. Any thread
    // but a pool thread.
    bool wait_until_idle(std::chrono::milliseconds limit);

private:
    struct Job {
        std::function<void(unsigned long long id)> execute;
        std::function<void(unsigned long long id)> cancel;
    };
    // The queue of one window, or of the application's own work (the empty label), which has no
    // share of its own beyond the pool's threads.
    struct Lane {
        std::deque<std::pair<unsigned long long, Job>> queued;
        std::size_t running = 0;
    };
    void submit(std::string const& label, Job);
    void worker_loop(std::stop_token);
    // Cancels the work that has not started and every later submission.
    void stop_taking_work();
    // Under the lock: the lane whose turn it is among those with work they may start.
    std::map<std::string, Lane>::iterator next_lane();
    std::size_t startable() const;
    bool may_start(std::string const& label, Lane const&) const;
    static Error describe_current_exception(unsigned long long id);

    std::shared_ptr<MainQueue> m_main_queue;
    std::size_t m_max_threads;
    std::size_t m_tasks_per_window;
    mutable std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::map<std::string, Lane> m_lanes;
    std::string m_last_served; // the turn goes on after this lane
    unsigned long long m_next_id = 1;
    std::size_t m_idle = 0;
    std::size_t m_running = 0; // work being executed, over every lane
    std::condition_variable m_ended; // a piece of work ended
    bool m_stopping = false;
    std::vector<std::jthread> m_threads;
};

template<typename Work, typename Reply> void BlockingPool::run(Work work, Reply reply)
{
    using Value = std::invoke_result_t<Work&>;
    struct State {
        Work work;
        Reply reply;
    };
    auto state = std::make_shared<State>(State { std::move(work), std::move(reply) });
    auto queue = m_main_queue;
    auto send = [queue, state](Result<Value> outcome) {
        auto shared_outcome = std::make_shared<Result<Value>>(std::move(outcome));
        queue->post([state, shared_outcome] { state->reply(std::move(*shared_outcome)); });
    };
    submit({},
        Job {
            .execute =
                [state, send](unsigned long long id) {
                    std::optional<Result<Value>> outcome;
                    try {
                        if constexpr (std::is_void_v<Value>) {
                            state->work();
                            outcome.emplace();
                        } else {
                            outcome.emplace(state->work());
                        }
                    } catch (...) {
                        outcome.emplace(describe_current_exception(id));
                    }
                    send(std::move(*outcome));
                },
            .cancel
            = [send](unsigned long long id) { send(Error::make(ErrorCode::Cancelled, texts::task_cancelled(id))); },
        });
}

}
