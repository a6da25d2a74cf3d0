#include "faultinjector.h"

int FaultInjector::add(Fault fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    fault.id = m_nextId++;
    fault.hits = 0;
    m_faults.append(fault);
    return fault.id;
}

std::optional<Fault> FaultInjector::take(const QString &path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int i = 0; i < m_faults.size(); ++i) {
        Fault &fault = m_faults[i];
        if (!path.startsWith(fault.pathPrefix))
            continue;
        ++fault.hits;
        if (fault.remaining > 0)
            --fault.remaining;
        const Fault used = fault;
        if (fault.remaining == 0)
            m_faults.removeAt(i);
        return used;
    }
    return std::nullopt;
}

QVector<Fault> FaultInjector::faults() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_faults;
}

bool FaultInjector::remove(int id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int i = 0; i < m_faults.size(); ++i) {
        if (m_faults.at(i).id == id) {
            m_faults.removeAt(i);
            return true;
        }
    }
    return false;
}

void FaultInjector::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.clear();
}
