#include "workerpool.h"

#include <chrono>
#include <condition_variable>
#include <thread>

namespace {

constexpr std::chrono::seconds IDLE_END {30};

} // namespace

WorkerPool::WorkerPool(int minThreads, int maxThreads)
    : m_min(minThreads)
    , m_max(maxThreads)
{ }

WorkerPool::~WorkerPool()
{
    shutdown();
}

void WorkerPool::enqueue(std::function<void()> task)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_shutdown)
        return;
    m_tasks.push_back(std::move(task));
    // Tasks already queued wait for the idle threads too.
    if (m_idle < int(m_tasks.size()) && m_threads < m_max) {
        ++m_threads;
        std::thread([this] { work(); }).detach();
    } else {
        m_wake.notify_one();
    }
}

void WorkerPool::shutdown()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_shutdown = true;
    m_wake.notify_all();
    // The library stops its sockets first, so the threads finish their connections soon.
    m_ended.wait(lock, [this] { return m_threads == 0; });
}

int WorkerPool::threads() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_threads;
}

int WorkerPool::busy() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_threads - m_idle;
}

void WorkerPool::work()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_tasks.empty()) {
            if (m_shutdown)
                break;
            ++m_idle;
            const bool woken = m_wake.wait_for(
                lock, IDLE_END, [this] { return !m_tasks.empty() || m_shutdown; });
            --m_idle;
            if (!woken && m_threads > m_min)
                break;
            continue;
        }
        std::function<void()> task = std::move(m_tasks.front());
        m_tasks.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
    --m_threads;
    // The pool may be destroyed as soon as the waiter in shutdown() sees the count drop: the
    // lock and the notification are handed to the thread's own end.
    std::notify_all_at_thread_exit(m_ended, std::move(lock));
}
