#pragma once

#include <atomic>
#include <thread>

// A lock for sections of a few hundred nanoseconds that every request passes (the metrics, the
// fault list): waiting threads spin and yield rather than sleep, since being put to sleep and
// woken costs far more than the section. Meets the Lockable requirements for std::lock_guard.
class SpinLock
{
public:
    void lock()
    {
        while (m_locked.exchange(true, std::memory_order_acquire)) {
            while (m_locked.load(std::memory_order_relaxed))
                std::this_thread::yield();
        }
    }
    void unlock() { m_locked.store(false, std::memory_order_release); }

private:
    std::atomic<bool> m_locked {false};
};
