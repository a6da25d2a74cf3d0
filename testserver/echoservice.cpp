#include "echoservice.h"

#include <QTimer>
#include <QUdpSocket>

namespace {
// Datagrams handled per readiness event: a flood on one socket must not starve the others.
constexpr int ECHO_BATCH = 64;
constexpr int ECHO_MAX_DATAGRAM = 65536;
} // namespace

EchoService::EchoService(
    const QList<quint16> &ports, int delayMs, double lossPercent, QObject *parent)
    : TestService(QStringLiteral("echo"), QStringLiteral("--echo-port"), parent)
    , m_ports(ports)
    , m_delayMs(delayMs)
    , m_lossPercent(lossPercent)
    , m_delayTimer(new QTimer(this))
{
    m_delayTimer->setObjectName(QStringLiteral("echoDelayTimer"));
    m_delayTimer->setSingleShot(true);
    m_delayTimer->setTimerType(Qt::PreciseTimer);
    connect(m_delayTimer, &QTimer::timeout, this, &EchoService::handleDelayTimeout);
    m_clock.start();
}

bool EchoService::listen(const QHostAddress &address, QString *error)
{
    for (quint16 port : qAsConst(m_ports)) {
        auto *socket = new QUdpSocket(this);
        if (!bindUdp(socket, address, port, error)) {
            delete socket;
            return false;
        }
        connect(socket, &QUdpSocket::readyRead, this, &EchoService::handleReadyRead);
        m_sockets.append(socket);
    }
    return true;
}

QVector<ServiceEndpoint> EchoService::endpoints() const
{
    QVector<ServiceEndpoint> result;
    for (const QUdpSocket *socket : m_sockets)
        result.append({socket->localAddress(), socket->localPort(), QStringLiteral("udp")});
    return result;
}

// Spreads the drops evenly (every 100/P-th datagram) instead of drawing them, so that a run of
// N probes loses exactly N x P / 100 of them and a test can expect an exact count.
bool EchoService::dropThisOne()
{
    if (m_lossPercent <= 0.0)
        return false;
    m_lossAccumulator += m_lossPercent;
    if (m_lossAccumulator < 100.0)
        return false;
    m_lossAccumulator -= 100.0;
    return true;
}

void EchoService::handleReadyRead()
{
    auto *socket = qobject_cast<QUdpSocket *>(sender());
    if (!socket)
        return;
    static char buffer[ECHO_MAX_DATAGRAM];
    for (int i = 0; i < ECHO_BATCH && socket->hasPendingDatagrams(); ++i) {
        QHostAddress address;
        quint16 port = 0;
        const qint64 size = socket->readDatagram(buffer, sizeof buffer, &address, &port);
        if (size < 0)
            break;
        countIn(quint64(size));
        if (dropThisOne())
            continue;
        if (m_delayMs <= 0) {
            if (socket->writeDatagram(buffer, size, address, port) < 0)
                refuse("send_failed",
                    QStringLiteral("cannot answer %1: %2")
                        .arg(endpointText(address, port), socket->errorString()));
            else
                countOut(quint64(size));
            continue;
        }
        queueEcho(socket, QByteArray(buffer, int(size)), address, port);
    }
}

void EchoService::queueEcho(
    QUdpSocket *socket, const QByteArray &data, const QHostAddress &address, quint16 port)
{
    if (m_pending.size() >= ECHO_MAX_PENDING
        || m_pendingBytes + data.size() > ECHO_MAX_PENDING_BYTES) {
        refuse("pending_limit",
            QStringLiteral("dropped a datagram from %1: %2 echoes already waiting")
                .arg(endpointText(address, port))
                .arg(m_pending.size()));
        return;
    }
    // Due in nanoseconds: a millisecond clock would let an echo leave up to a millisecond early.
    m_pending.enqueue(
        {m_clock.nsecsElapsed() + qint64(m_delayMs) * 1000000, socket, data, address, port});
    m_pendingBytes += data.size();
    if (!m_delayTimer->isActive())
        m_delayTimer->start(m_delayMs);
}

void EchoService::handleDelayTimeout()
{
    // One delay for all: the queue is in due order, so only its head needs a timer.
    const qint64 now = m_clock.nsecsElapsed();
    while (!m_pending.isEmpty() && m_pending.head().dueNs <= now) {
        const PendingEcho echo = m_pending.dequeue();
        m_pendingBytes -= echo.data.size();
        if (echo.socket->writeDatagram(echo.data, echo.address, echo.port) < 0)
            refuse("send_failed",
                QStringLiteral("cannot answer %1: %2")
                    .arg(endpointText(echo.address, echo.port), echo.socket->errorString()));
        else
            countOut(quint64(echo.data.size()));
    }
    // Rounded up: the timer counts whole milliseconds and may fire at the start of the last one.
    if (!m_pending.isEmpty())
        m_delayTimer->start(int((m_pending.head().dueNs - now + 999999) / 1000000));
}
