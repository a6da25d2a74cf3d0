#include "faultinjector.h"

int FaultInjector::add(const Fault &fault)
{
    const int id = m_store.addFault(fault);
    invalidate();
    return id;
}

std::optional<Fault> FaultInjector::take(const QString &path)
{
    const QVector<Fault> staged = cached();
    for (const Fault &fault : staged) {
        if (!path.startsWith(fault.pathPrefix))
            continue;
        // Another request or instance may have used up a counted fault meanwhile.
        if (const std::optional<Fault> taken = m_store.takeFault(fault.id)) {
            if (taken->remaining == 0)
                invalidate();
            return taken;
        }
        invalidate();
    }
    return std::nullopt;
}

std::optional<QVector<Fault>> FaultInjector::faults()
{
    return m_store.faults();
}

bool FaultInjector::remove(int id)
{
    const bool removed = m_store.removeFault(id);
    invalidate();
    return removed;
}

bool FaultInjector::clear()
{
    const bool cleared = m_store.clearFaults();
    invalidate();
    return cleared;
}

QVector<Fault> FaultInjector::cached()
{
    quint64 generation = 0;
    {
        std::lock_guard<SpinLock> lock(m_lock);
        const auto age = std::chrono::steady_clock::now() - m_fetched;
        // A list that is merely old serves while one thread fetches the next.
        if (m_valid && (age < REFRESH || m_fetching))
            return m_cache;
        m_fetching = true;
        generation = m_generation;
    }
    // Outside the lock: the other requests do not wait for the database.
    const auto fresh = m_store.faults();
    std::lock_guard<SpinLock> lock(m_lock);
    m_fetching = false;
    // A store that cannot answer keeps the last list rather than dropping every fault.
    if (fresh)
        m_cache = *fresh;
    m_fetched = std::chrono::steady_clock::now();
    // A change made through this instance meanwhile needs another look.
    m_valid = generation == m_generation;
    return m_cache;
}

void FaultInjector::invalidate()
{
    std::lock_guard<SpinLock> lock(m_lock);
    m_valid = false;
    ++m_generation;
}
