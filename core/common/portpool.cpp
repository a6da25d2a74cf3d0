/*
 * Keeps identifiers in two lists, free and cooling. A draw takes one out of the free list, a
 * release puts it in the cooling list with its own running timer, and the next getPort() or
 * getPorts() moves expired entries back, so no background timer is needed. Callers must release
 * each drawn identifier once, since a release is not checked against either list.
 */
#include "portpool.h"

#include "randomdraw.h"

#include <QDebug>

PortPool::PortPool(quint16 first, quint16 last, qint64 coolingMs)
    : m_first(first)
    , m_last(last)
    , m_coolingMs(coolingMs)
{
    if (last < first) {
        m_first = 0;
        m_last = 0;
        return;
    }
    m_availablePorts.reserve(int(last) - int(first) + 1);
    // The counter is an int because a quint16 would wrap from 65535 to 0, and the loop would not
    // end for a last of 65535.
    for (int port = first; port <= int(last); ++port)
        m_availablePorts.append(quint16(port));
}

quint16 PortPool::getPort()
{
    restoreCooledPorts();
    return getRandomAvailablePort();
}

void PortPool::releasePort(quint16 port)
{
    auto timer = QSharedPointer<QElapsedTimer>::create();
    timer->start();
    m_coolingPorts.append(qMakePair(port, timer));
}

void PortPool::restoreCooledPorts()
{
    for (auto it = m_coolingPorts.begin(); it != m_coolingPorts.end();) {
        if (it->second->hasExpired(m_coolingMs)) {
            m_availablePorts.append(it->first);
            qDebug().nospace() << "Port " << it->first << " has finished cooling!";
            it = m_coolingPorts.erase(it);
        } else {
            ++it;
        }
    }
}

quint16 PortPool::getRandomAvailablePort()
{
    if (m_availablePorts.isEmpty()) {
        qDebug() << "PortPool::getPort - No more ports.";
        return 0;
    }
    const int index = int(RandomDraw::uniform(0, std::uint32_t(m_availablePorts.size() - 1)));
    // The list has no order to keep: moving the last entry into the gap makes a draw O(1).
    const quint16 port = m_availablePorts.at(index);
    // With 5, 6, 7 free and index 0, 7 overwrites 5 and the list becomes 7, 6.
    m_availablePorts[index] = m_availablePorts.last();
    m_availablePorts.removeLast();
    return port;
}

QVector<quint16> PortPool::getPorts(quint16 count)
{
    restoreCooledPorts();
    // Checked before the first draw, so that a short pool gives up nothing.
    if (m_availablePorts.size() < count) {
        qWarning() << "Error: Not enough free ports.";
        return {};
    }
    QVector<quint16> ports;
    ports.reserve(count);
    for (int i = 0; i < count; ++i) {
        const quint16 port = getRandomAvailablePort();
        if (port == 0) {
            qCritical()
                << "Traceroute::traceHost - Error: Could not get a port from the port pool.";
            return {};
        }
        ports.append(port);
    }
    return ports;
}

void PortPool::releasePorts(const QVector<quint16> &ports)
{
    for (quint16 port : ports)
        releasePort(port);
}
