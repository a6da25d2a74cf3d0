#pragma once

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

// The HTTP server's workers: one thread per open connection, as the library serves each
// connection on one thread from its first byte to its close. A fixed pool lets a few dozen
// slow or idle connections hold every thread while real requests wait in the queue; this one
// starts a thread whenever all are busy, up to maxThreads, and lets threads beyond the
// minimum end after a while without work.
class WorkerPool final : public httplib::TaskQueue
{
public:
    WorkerPool(int minThreads, int maxThreads);
    ~WorkerPool() override;

    void enqueue(std::function<void()> task) override;
    void shutdown() override;

    int threads() const;
    int busy() const;

private:
    void work();

    const int m_min;
    const int m_max;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_ended;
    std::deque<std::function<void()>> m_tasks;
    int m_threads = 0;
    int m_idle = 0;
    bool m_shutdown = false;
};
