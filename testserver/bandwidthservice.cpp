#include "bandwidthservice.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

#include <cstring>

#include <sys/socket.h>

namespace {
constexpr int BANDWIDTH_CHUNK = 64 * 1024;
// What a connection may hold unsent in its socket: a tenth of a second of its rate, so that a
// slower path makes the service wait instead of piling up memory.
constexpr double BANDWIDTH_BUFFER_SECONDS = 0.1;
constexpr qint64 BANDWIDTH_MIN_BUFFER = 256 * 1024;

const char *fillerChunk()
{
    static const QByteArray chunk(BANDWIDTH_CHUNK, char(0xDD));
    return chunk.constData();
}

QString describe(QTcpSocket *socket)
{
    return TestService::endpointText(socket->peerAddress(), socket->peerPort());
}
} // namespace

BandwidthService::BandwidthService(quint16 port, int phaseSeconds, bool reject, QObject *parent)
    : TestService(QStringLiteral("bandwidth"), QStringLiteral("--bandwidth-port"), parent)
    , m_port(port)
    , m_phaseSeconds(phaseSeconds)
    , m_reject(reject)
    , m_tickTimer(new QTimer(this))
{
    m_tickTimer->setObjectName(QStringLiteral("bandwidthTimer"));
    m_tickTimer->setInterval(BANDWIDTH_TICK_MS);
    m_tickTimer->setTimerType(Qt::PreciseTimer);
    connect(m_tickTimer, &QTimer::timeout, this, &BandwidthService::handleTick);
    m_clock.start();
}

BandwidthService::~BandwidthService()
{
    // The sockets are children of this object; their disconnected signals must not reach a
    // half-destroyed service.
    for (auto it = m_connections.keyBegin(); it != m_connections.keyEnd(); ++it)
        (*it)->disconnect(this);
}

bool BandwidthService::listen(const QHostAddress &address, QString *error)
{
    m_server = new QTcpServer(this);
    if (!listenTcp(m_server, address, m_port, error))
        return false;
    connect(m_server, &QTcpServer::newConnection, this, &BandwidthService::handleNewConnection);
    return true;
}

QVector<ServiceEndpoint> BandwidthService::endpoints() const
{
    return {{m_server->serverAddress(), m_server->serverPort(), QStringLiteral("tcp")}};
}

int BandwidthService::transfers() const
{
    int count = 0;
    for (const Connection &connection : m_connections)
        count += connection.state == State::Transfer ? 1 : 0;
    return count;
}

void BandwidthService::handleNewConnection()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        if (m_connections.size() >= BANDWIDTH_MAX_CONNECTIONS) {
            logRejected(QStringLiteral("refused a connection from %1: %2 connections open")
                            .arg(describe(socket))
                            .arg(m_connections.size()));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        Connection connection;
        connection.sinceMs = m_clock.elapsed();
        m_connections.insert(socket, connection);
        connect(socket, &QTcpSocket::readyRead, this, &BandwidthService::handleReadyRead);
        connect(socket, &QTcpSocket::disconnected, this, &BandwidthService::handleDisconnected);
        if (!m_tickTimer->isActive())
            m_tickTimer->start();
    }
}

void BandwidthService::handleReadyRead()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    auto found = m_connections.find(socket);
    if (found == m_connections.end())
        return;
    Connection &connection = *found;
    if (connection.state == State::Request) {
        connection.request += socket->read(BANDWIDTH_MESSAGE_SIZE - connection.request.size());
        if (connection.request.size() < BANDWIDTH_MESSAGE_SIZE)
            return;
        handleRequest(socket, connection);
        if (!m_connections.contains(socket))
            return;
    }
    // Whatever the client sends after its request is load, not content.
    static char sink[BANDWIDTH_CHUNK];
    qint64 size = 0;
    while ((size = socket->read(sink, sizeof sink)) > 0)
        connection.received += size;
}

void BandwidthService::handleRequest(QTcpSocket *socket, Connection &connection)
{
    const auto *bytes = reinterpret_cast<const uchar *>(connection.request.constData());
    if (!connection.request.startsWith("REQU")) {
        logRejected(QStringLiteral("closed a connection from %1 that sent no request")
                        .arg(describe(socket)));
        drop(socket);
        return;
    }
    const quint32 upstreamRate = qFromBigEndian<quint32>(bytes + 4);
    const quint32 downstreamRate = qMin(qFromBigEndian<quint32>(bytes + 8), BANDWIDTH_MAX_RATE);
    const quint32 requestedSeconds = qFromBigEndian<quint32>(bytes + 12);
    // The client's duration may shorten the phase, never lengthen it.
    const quint32 seconds = requestedSeconds > 0 && requestedSeconds < quint32(m_phaseSeconds)
        ? requestedSeconds
        : quint32(m_phaseSeconds);

    uchar answer[BANDWIDTH_MESSAGE_SIZE] = {};
    if (m_reject || transfers() >= BANDWIDTH_MAX_TRANSFERS) {
        qInfo().noquote() << QStringLiteral("bandwidth: refused the request of %1%2")
                                 .arg(describe(socket),
                                     m_reject ? QString() : QStringLiteral(": too many transfers"));
        std::memcpy(answer, "NOPE", 4);
        socket->write(reinterpret_cast<const char *>(answer), sizeof answer);
        socket->disconnectFromHost();
        m_connections.remove(socket);
        socket->disconnect(this);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        return;
    }
    std::memcpy(answer, "ACCE", 4);
    qToBigEndian<quint32>(upstreamRate, answer + 4);
    qToBigEndian<quint32>(downstreamRate, answer + 8);
    qToBigEndian<quint32>(seconds, answer + 12);
    socket->write(reinterpret_cast<const char *>(answer), sizeof answer);

    const qint64 now = m_clock.elapsed();
    connection.state = State::Transfer;
    connection.sinceMs = now;
    connection.endMs = now + qint64(seconds) * 1000;
    connection.bytesPerMs = double(downstreamRate) / 8.0 / 1000.0;
    connection.lastRefillMs = now;
    qInfo().noquote() << QStringLiteral(
        "bandwidth: %1 sends %2 bit/s and receives %3 bit/s for %4 s")
                             .arg(describe(socket))
                             .arg(upstreamRate)
                             .arg(downstreamRate)
                             .arg(seconds);
}

void BandwidthService::pace(QTcpSocket *socket, Connection &connection, qint64 now)
{
    if (connection.bytesPerMs <= 0.0)
        return;
    const double burst
        = qMax(connection.bytesPerMs * 1000.0 * BANDWIDTH_BUFFER_SECONDS, double(BANDWIDTH_CHUNK));
    connection.credit = qMin(
        connection.credit + connection.bytesPerMs * double(now - connection.lastRefillMs), burst);
    connection.lastRefillMs = now;
    const qint64 room = qMax<qint64>(BANDWIDTH_MIN_BUFFER, qint64(burst)) - socket->bytesToWrite();
    qint64 quota = qMin<qint64>(qint64(connection.credit), room);
    while (quota > 0) {
        const qint64 written = socket->write(fillerChunk(), qMin<qint64>(quota, BANDWIDTH_CHUNK));
        if (written <= 0)
            break;
        quota -= written;
        connection.credit -= double(written);
        connection.sent += written;
    }
}

void BandwidthService::handleTick()
{
    const qint64 now = m_clock.elapsed();
    const QList<QTcpSocket *> sockets = m_connections.keys();
    for (QTcpSocket *socket : sockets) {
        auto found = m_connections.find(socket);
        if (found == m_connections.end())
            continue;
        Connection &connection = *found;
        switch (connection.state) {
        case State::Request:
            if (now - connection.sinceMs >= BANDWIDTH_REQUEST_TIMEOUT_MS) {
                logRejected(QStringLiteral("closed a connection from %1: no request within %2 ms")
                                .arg(describe(socket))
                                .arg(BANDWIDTH_REQUEST_TIMEOUT_MS));
                drop(socket);
            }
            break;
        case State::Transfer:
            // The last tick still sends what was due up to the end, so that the phase carries
            // its full rate times its duration.
            pace(socket, connection, qMin(now, connection.endMs));
            if (now >= connection.endMs) {
                qInfo().noquote() << QStringLiteral("bandwidth: %1 done: %2 bytes sent, %3 "
                                                    "bytes received")
                                         .arg(describe(socket))
                                         .arg(connection.sent)
                                         .arg(connection.received);
                connection.state = State::Flushing;
                connection.endMs = now + BANDWIDTH_CLOSE_TIMEOUT_MS;
            }
            break;
        case State::Flushing:
            // Half-close once the data is out: the client reads the end of the stream and
            // closes, while whatever it still sends is read and dropped, so that no reset
            // cuts its last bytes.
            if (socket->bytesToWrite() == 0) {
                ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
                connection.state = State::Closing;
            } else if (now >= connection.endMs) {
                drop(socket);
            }
            break;
        case State::Closing:
            if (now >= connection.endMs)
                drop(socket);
            break;
        }
    }
    if (m_connections.isEmpty())
        m_tickTimer->stop();
}

void BandwidthService::handleDisconnected()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (m_connections.remove(socket) > 0)
        socket->deleteLater();
    if (m_connections.isEmpty())
        m_tickTimer->stop();
}

void BandwidthService::drop(QTcpSocket *socket)
{
    m_connections.remove(socket);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}
