/*
 * Tracks detached worker threads by counts in a shared block. start raises the per-name and total
 * counts before the thread exists, and each thread lowers them when its body returns. When the
 * total reaches zero, waiters are woken, and wait_for_all sleeps on that condition until then or
 * until the limit passes.
 */
#include "platform/workers.h"

#include "platform/detached_thread.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace platform {

struct Workers::Shared {
    mutable std::mutex mutex;
    mutable std::condition_variable idle;
    std::map<std::string, int, std::less<>> running;
    int total = 0;
};

Workers::Workers()
    : m_shared(std::make_shared<Shared>())
{
}

void Workers::start(std::string name, std::function<void()> body)
{
    {
        std::lock_guard lock(m_shared->mutex);
        // Counted before spawning, so a worker not yet scheduled already shows as running.
        ++m_shared->running[name];
        ++m_shared->total;
    }
    // The thread holds the bookkeeping, never this object: a worker may outlive its owner's wait.
    spawn_detached(name, [shared = m_shared, name, body = std::move(body)] {
        body();
        std::lock_guard lock(shared->mutex);
        if (--shared->running[name] == 0)
            shared->running.erase(name);
        if (--shared->total == 0)
            shared->idle.notify_all();
    });
}

int Workers::running(std::string_view name) const
{
    std::lock_guard lock(m_shared->mutex);
    auto it = m_shared->running.find(name);
    return it == m_shared->running.end() ? 0 : it->second;
}

int Workers::running() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->total;
}

bool Workers::wait_for_all(std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_shared->mutex);
    return m_shared->idle.wait_for(lock, limit, [&] { return m_shared->total == 0; });
}

}
