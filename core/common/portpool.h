#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QPair>
#include <QSharedPointer>
#include <QVector>

// Hands out 16-bit identifiers from a fixed range in random order and takes them back with a
// cooling period, so that a test server can still tell a late datagram of a finished run from
// the next run. 0 is never handed out: it means "none left".
class PortPool
{
public:
    static constexpr qint64 DEFAULT_COOLING_MS = 120000;

    PortPool(quint16 first, quint16 last, qint64 coolingMs = DEFAULT_COOLING_MS);

    quint16 getPort();
    void releasePort(quint16 port);
    void restoreCooledPorts();
    quint16 getRandomAvailablePort();
    QVector<quint16> getPorts(quint16 count);
    void releasePorts(const QVector<quint16> &ports);

    int availableCount() const { return m_availablePorts.size(); }
    int coolingCount() const { return m_coolingPorts.size(); }

private:
    // A vector: three pools of 65,535 identifiers would take 8 bytes each in a list.
    QVector<quint16> m_availablePorts;
    QList<QPair<quint16, QSharedPointer<QElapsedTimer>>> m_coolingPorts;
    quint16 m_first;
    quint16 m_last;
    qint64 m_coolingMs;
};
