/*
 * A thread pool whose queued work sits in lanes keyed by window label, with the empty label for
 * the application's own work. submit queues a Job and starts another thread when idle threads are
 * fewer than the tasks that could start now. worker_loop picks lanes in turn through next_lane,
 * runs the job off the lock and erases a lane once it is empty and idle. Cancel callbacks run
 * outside the mutex, since they may post replies to the main thread; m_ended wakes close and
 * wait_until_idle whenever work ends or is dropped.
 */
#include "platform/blocking_pool.h"

#include <algorithm>
#include <stdexcept>

namespace platform {

BlockingPool::BlockingPool(std::shared_ptr<MainQueue> main_queue, std::size_t max_threads, std::size_t tasks_per_window)
    : m_main_queue(std::move(main_queue))
    , m_max_threads(max_threads == 0 ? 1 : max_threads)
    , m_tasks_per_window(tasks_per_window == 0 ? 1 : tasks_per_window)
{
}

BlockingPool::~BlockingPool()
{
    // Sets m_stopping and cancels queued work first, so workers return instead of taking more
    // while the jthreads are joined.
    stop_taking_work();
    for (auto& thread : m_threads)
        thread.request_stop();
    m_threads.clear(); // joins; running work finishes first
}

void BlockingPool::stop_taking_work()
{
    std::map<std::string, Lane> cancelled;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        // Swapping the lanes out under the lock lets the cancel callbacks run afterwards without
        // holding the mutex.
        cancelled.swap(m_lanes);
    }
    m_wake.notify_all();
    m_ended.notify_all();
    for (auto& [label, lane] : cancelled) {
        for (auto& [id, job] : lane.queued)
            job.cancel(id);
    }
}

bool BlockingPool::close(std::chrono::milliseconds limit)
{
    stop_taking_work();
    std::unique_lock lock(m_mutex);
    return m_ended.wait_for(lock, limit, [&] { return m_running == 0; });
}

std::size_t BlockingPool::running() const
{
    std::lock_guard lock(m_mutex);
    return m_running;
}

void BlockingPool::run(std::function<void()> work)
{
    run_for_window({}, std::move(work));
}

void BlockingPool::run_for_window(std::string const& label, std::function<void()> work)
{
    submit(label,
        Job {
            .execute =
                [work = std::move(work)](unsigned long long) {
                    try {
                        work();
                    } catch (...) {
                        // Nobody collects this outcome; the task simply ends.
                    }
                },
            .cancel = [](unsigned long long) {},
        });
}

std::size_t BlockingPool::drop_window(std::string const& label)
{
    if (label.empty())
        return 0;
    std::deque<std::pair<unsigned long long, Job>> dropped;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_lanes.find(label);
        if (it == m_lanes.end())
            return 0;
        dropped.swap(it->second.queued);
        // A lane with running tasks stays, so worker_loop can still find it and lower its running
        // count.
        if (it->second.running == 0)
            m_lanes.erase(it);
    }
    m_ended.notify_all();
    // Outside the lock: dropping a task may answer its call, which posts to the main thread.
    for (auto& [id, job] : dropped)
        job.cancel(id);
    return dropped.size();
}

bool BlockingPool::wait_until_idle(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    return m_ended.wait_for(lock, limit, [&] {
        return m_running == 0
            && std::all_of(m_lanes.begin(), m_lanes.end(), [](auto const& lane) { return lane.second.queued.empty(); });
    });
}

bool BlockingPool::may_start(std::string const& label, Lane const& lane) const
{
    // The empty label is limited only by the thread count; a window's lane must be below its
    // share.
    return !lane.queued.empty() && (label.empty() || lane.running < m_tasks_per_window);
}

std::size_t BlockingPool::startable() const
{
    std::size_t count = 0;
    for (auto const& [label, lane] : m_lanes) {
        if (label.empty())
            count += lane.queued.size();
        else if (lane.running < m_tasks_per_window)
            count += std::min(lane.queued.size(), m_tasks_per_window - lane.running);
    }
    return count;
}

std::map<std::string, BlockingPool::Lane>::iterator BlockingPool::next_lane()
{
    // The lanes after the one served last, then from the start: each in turn.
    auto const after = m_lanes.upper_bound(m_last_served);
    for (auto it = after; it != m_lanes.end(); ++it) {
        if (may_start(it->first, it->second))
            return it;
    }
    for (auto it = m_lanes.begin(); it != after; ++it) {
        if (may_start(it->first, it->second))
            return it;
    }
    return m_lanes.end();
}

void BlockingPool::submit(std::string const& label, Job job)
{
    unsigned long long id = 0;
    {
        std::lock_guard lock(m_mutex);
        id = m_next_id++;
        if (!m_stopping) {
            m_lanes[label].queued.emplace_back(id, std::move(job));
            // Another thread starts only when idle threads cannot cover the startable tasks, and
            // never beyond m_max_threads.
            if (m_idle < startable() && m_threads.size() < m_max_threads)
                m_threads.emplace_back([this](std::stop_token stop) { worker_loop(stop); });
            m_wake.notify_one();
            return;
        }
    }
    // Shut down already: cancelled outside the lock.
    job.cancel(id);
}

void BlockingPool::worker_loop(std::stop_token stop)
{
    for (;;) {
        std::pair<unsigned long long, Job> next;
        std::string label;
        {
            std::unique_lock lock(m_mutex);
            ++m_idle;
            auto lane = m_lanes.end();
            // The stop_token overload also ends the wait when the destructor requests a stop, and
            // the loop then returns.
            m_wake.wait(lock, stop, [&] {
                lane = next_lane();
                return lane != m_lanes.end() || m_stopping;
            });
            --m_idle;
            if (m_stopping || lane == m_lanes.end())
                return;
            label = lane->first;
            next = std::move(lane->second.queued.front());
            lane->second.queued.pop_front();
            ++lane->second.running;
            ++m_running;
            m_last_served = label;
        }
        next.second.execute(next.first);
        next.second = {}; // its captures go here, off the lock
        {
            std::lock_guard lock(m_mutex);
            auto lane = m_lanes.find(label);
            // The lane may already be gone after stop_taking_work swapped out all lanes; then only
            // the total count is lowered.
            if (lane != m_lanes.end() && --lane->second.running == 0 && lane->second.queued.empty())
                m_lanes.erase(lane);
            --m_running;
        }
        m_ended.notify_all();
    }
}

// Must be called from inside a catch block: the bare throw rethrows the exception being handled,
// and its message becomes the error detail.
Error BlockingPool::describe_current_exception(unsigned long long id)
{
    try {
        throw;
    } catch (std::exception const& e) {
        return Error::make(ErrorCode::Failed, texts::task_failed(id), e.what());
    } catch (...) {
        return Error::make(ErrorCode::Failed, texts::task_failed(id), "unknown exception");
    }
}

}
