/*
 * Runs jobs on one detached thread, one at a time in arrival order. run() queues a pointer to a
 * Job on its own stack, wakes the thread and waits. serve() pops the job, runs it without the
 * lock, then sets done and wakes every waiter.
 */
#include "support/spawner_thread.h"

#include "support/common_texts.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace support {

namespace {

struct Job {
    std::function<void()> work;
    bool done = false;
};

class SpawnerThread {
public:
    // Never destroyed: children may be started until the process ends.
    static Result<SpawnerThread*> instance()
    {
        static std::mutex creation;
        static SpawnerThread* created = nullptr;
        std::lock_guard lock(creation);
        if (created)
            return created;
        // After a successful start this object is never deleted.
        auto* spawner = new SpawnerThread;
        try {
            std::thread([spawner] { spawner->serve(); }).detach();
        } catch (std::system_error const& problem) {
            delete spawner;
            return Error::make(ErrorCode::Failed, std::string(texts::program_not_started), problem.what());
        }
        created = spawner;
        return created;
    }

    void run(std::function<void()> work)
    {
        // The queue holds a pointer to this stack Job; run() returns only after serve() has set
        // done.
        Job job { std::move(work) };
        std::unique_lock lock(m_mutex);
        m_jobs.push_back(&job);
        // One condition variable serves both the spawner and every waiting caller, so all are
        // woken and each checks its own predicate.
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return job.done; });
    }

private:
    void serve()
    {
        pthread_setname_np(pthread_self(), "parvel-spawner");
        sigset_t all;
        sigfillset(&all);
        // Signals are blocked before the first job runs, so none is delivered here.
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [&] { return !m_jobs.empty(); });
            auto* job = m_jobs.front();
            m_jobs.pop_front();
            // The lock is released during the work so other callers can queue meanwhile.
            lock.unlock();
            job->work();
            lock.lock();
            job->done = true;
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Job*> m_jobs;
};

}

Result<void> run_on_spawner_thread(std::function<void()> job)
{
    auto* spawner = TRY(SpawnerThread::instance());
    spawner->run(std::move(job));
    return {};
}

}
