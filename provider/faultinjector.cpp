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
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (!m_valid || now - m_fetched >= REFRESH) {
        // A store that cannot answer keeps the last list rather than dropping every fault.
        if (const auto fresh = m_store.faults())
            m_cache = *fresh;
        m_fetched = now;
        m_valid = true;
    }
    return m_cache;
}

void FaultInjector::invalidate()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_valid = false;
}
