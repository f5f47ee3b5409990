#include "platform/blocking_pool.h"

#include <stdexcept>

namespace platform {

BlockingPool::BlockingPool(std::shared_ptr<MainQueue> main_queue, std::size_t max_threads)
    : m_main_queue(std::move(main_queue))
    , m_max_threads(max_threads == 0 ? 1 : max_threads)
{
}

BlockingPool::~BlockingPool()
{
    std::deque<std::pair<unsigned long long, Job>> cancelled;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        cancelled.swap(m_jobs);
    }
    m_wake.notify_all();
    for (auto& [id, job] : cancelled)
        job.cancel(id);
    for (auto& thread : m_threads)
        thread.request_stop();
    m_threads.clear(); // joins; running work finishes first
}

void BlockingPool::run(std::function<void()> work)
{
    submit(Job {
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

void BlockingPool::submit(Job job)
{
    unsigned long long id = 0;
    {
        std::lock_guard lock(m_mutex);
        id = m_next_id++;
        if (m_stopping) {
            // Shut down already: cancel outside the lock.
        } else {
            m_jobs.emplace_back(id, std::move(job));
            if (m_idle < m_jobs.size() && m_threads.size() < m_max_threads)
                m_threads.emplace_back([this](std::stop_token stop) { worker_loop(stop); });
            m_wake.notify_one();
            return;
        }
    }
    job.cancel(id);
}

void BlockingPool::worker_loop(std::stop_token stop)
{
    for (;;) {
        std::pair<unsigned long long, Job> next;
        {
            std::unique_lock lock(m_mutex);
            ++m_idle;
            m_wake.wait(lock, stop, [this] { return !m_jobs.empty() || m_stopping; });
            --m_idle;
            if (m_jobs.empty())
                return;
            next = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        next.second.execute(next.first);
    }
}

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
