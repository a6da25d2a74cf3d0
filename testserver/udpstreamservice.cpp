#include "udpstreamservice.h"

#include <QBitArray>
#include <QDateTime>
#include <QTimer>
#include <QUdpSocket>
#include <QtEndian>

#include <array>
#include <chrono>
#include <cmath>
#include <limits>

namespace {
constexpr int STREAM_BATCH = 128;
constexpr int OFFSET_SEQUENCE = 2;
constexpr int OFFSET_TYPE = 4;
constexpr int OFFSET_REPORT_COUNT = 30;
constexpr int OFFSET_REPORT_JITTER = 34;
constexpr int OFFSET_CLIENT_SENT = 38;
constexpr int OFFSET_SERVER_SENT = 46;
constexpr int OFFSET_REPORT_LATENCY = 54;
constexpr qint64 NEVER = std::numeric_limits<qint64>::max();

// Wall clock in µs: the one-way latency compares it with the client's send time, which is in
// milliseconds since the epoch.
qint64 wallClockUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

using Packet = std::array<uchar, UdpStreamService::STREAM_PACKET_SIZE>;

Packet emptyPacket(quint16 type, quint16 sequence)
{
    Packet packet {};
    qToLittleEndian<quint16>(UdpStreamService::STREAM_MAGIC, packet.data());
    qToLittleEndian<quint16>(sequence, packet.data() + OFFSET_SEQUENCE);
    qToLittleEndian<quint16>(type, packet.data() + OFFSET_TYPE);
    return packet;
}
} // namespace

struct UdpStreamSession
{
    QHostAddress address;
    quint16 port = 0;
    // Monotonic µs: when the first stream packet left, and when the client was last heard.
    qint64 startUs = 0;
    qint64 lastHeardUs = 0;
    int sent = 0;
    QBitArray seen {65536};
    int distinct = 0;
    bool haveTransit = false;
    double lastTransitUs = 0.0;
    double jitterUs = 0.0;
    double transitSumUs = 0.0;
    qint64 reportDueUs = NEVER;
    int reportCopiesLeft = 0;
    qint64 nextReportCopyUs = NEVER;
};

UdpStreamService::UdpStreamService(quint16 port, const UdpStreamSettings &settings, QObject *parent)
    : TestService(QStringLiteral("udpstream"), QStringLiteral("--udpstream-port"), parent)
    , m_port(port)
    , m_settings(settings)
    , m_tickTimer(new QTimer(this))
    , m_eventLog(new LogLimiter(QStringLiteral("udpstream"), QtInfoMsg, this))
{
    m_tickTimer->setObjectName(QStringLiteral("udpStreamTimer"));
    m_tickTimer->setSingleShot(true);
    m_tickTimer->setTimerType(Qt::PreciseTimer);
    connect(m_tickTimer, &QTimer::timeout, this, &UdpStreamService::handleTick);
    m_clock.start();
}

UdpStreamService::~UdpStreamService() = default;

bool UdpStreamService::listen(const QHostAddress &address, QString *error)
{
    m_socket = new QUdpSocket(this);
    if (!bindUdp(m_socket, address, m_port, error))
        return false;
    connect(m_socket, &QUdpSocket::readyRead, this, &UdpStreamService::handleReadyRead);
    return true;
}

QVector<ServiceEndpoint> UdpStreamService::endpoints() const
{
    return {{m_socket->localAddress(), m_socket->localPort(), QStringLiteral("udp")}};
}

qint64 UdpStreamService::nowUs() const
{
    return m_clock.nsecsElapsed() / 1000;
}

void UdpStreamService::handleReadyRead()
{
    uchar buffer[STREAM_PACKET_SIZE + 1];
    for (int i = 0; i < STREAM_BATCH && m_socket->hasPendingDatagrams(); ++i) {
        QHostAddress address;
        quint16 port = 0;
        const qint64 size = m_socket->readDatagram(
            reinterpret_cast<char *>(buffer), sizeof buffer, &address, &port);
        if (size < 0)
            break;
        if (size != STREAM_PACKET_SIZE) {
            logRejected(QStringLiteral("ignored a datagram of %1 bytes from %2 (a packet has %3)")
                            .arg(size > STREAM_PACKET_SIZE ? QStringLiteral("173 or more")
                                                           : QString::number(size))
                            .arg(endpointText(address, port))
                            .arg(STREAM_PACKET_SIZE));
            continue;
        }
        handlePacket(buffer, address, port);
    }
}

void UdpStreamService::handlePacket(const uchar *packet, const QHostAddress &address, quint16 port)
{
    if (qFromLittleEndian<quint16>(packet) != STREAM_MAGIC) {
        logRejected(QStringLiteral("ignored a packet with magic 0x%1 from %2")
                        .arg(qFromLittleEndian<quint16>(packet), 4, 16, QLatin1Char('0'))
                        .arg(endpointText(address, port)));
        return;
    }
    const quint16 type = qFromLittleEndian<quint16>(packet + OFFSET_TYPE);
    const SessionKey key(address, port);
    const qint64 now = nowUs();
    auto found = m_sessions.find(key);

    if (type == STREAM_TYPE_CONTROL) {
        // The client sends its opening three times; only one whose session has streamed all of
        // its packets starts afresh (a new run from the same port).
        if (found != m_sessions.end() && (*found)->sent < STREAM_PACKETS) {
            (*found)->lastHeardUs = now;
            return;
        }
        openSession(key, now);
        return;
    }
    if (found == m_sessions.end()) {
        logRejected(QStringLiteral("ignored a packet of type %1 from %2, which opened no session")
                        .arg(type)
                        .arg(endpointText(address, port)));
        return;
    }
    UdpStreamSession &session = **found;
    session.lastHeardUs = now;
    if (type == STREAM_TYPE_STREAM) {
        recordClientPacket(session, qFromLittleEndian<quint16>(packet + OFFSET_SEQUENCE),
            qFromLittleEndian<qint64>(packet + OFFSET_CLIENT_SENT), now);
        return;
    }
    logRejected(QStringLiteral("ignored a packet of type %1 from %2")
                    .arg(type)
                    .arg(endpointText(address, port)));
}

void UdpStreamService::openSession(const SessionKey &key, qint64 nowUs)
{
    if (!m_sessions.contains(key) && m_sessions.size() >= m_settings.maxSessions) {
        logRejected(QStringLiteral("refused a session from %1: %2 sessions open")
                        .arg(endpointText(key.first, key.second))
                        .arg(m_sessions.size()));
        return;
    }
    auto session = QSharedPointer<UdpStreamSession>::create();
    session->address = key.first;
    session->port = key.second;
    session->startUs = nowUs;
    session->lastHeardUs = nowUs;
    m_sessions.insert(key, session);
    m_eventLog->write(
        QStringLiteral("session from %1 opened").arg(endpointText(key.first, key.second)));
    scheduleTick(nowUs);
}

void UdpStreamService::recordClientPacket(
    UdpStreamSession &session, quint16 sequence, qint64 sentMs, qint64 nowUs)
{
    if (session.seen.testBit(sequence))
        return;
    session.seen.setBit(sequence);
    ++session.distinct;

    // RFC 3550, 6.4.1: the transit time carries the unknown clock offset between the hosts,
    // which cancels in the differences; in the mean latency it cancels against the client's
    // own downstream mean, to which the client adds it.
    const double transitUs = double(wallClockUs()) - double(sentMs) * 1000.0;
    if (session.haveTransit)
        session.jitterUs
            += (std::fabs(transitUs - session.lastTransitUs) - session.jitterUs) / 16.0;
    session.haveTransit = true;
    session.lastTransitUs = transitUs;
    session.transitSumUs += transitUs;

    if (session.distinct == STREAM_PACKETS) {
        session.reportDueUs = nowUs;
        scheduleTick(nowUs);
    } else {
        session.reportDueUs = nowUs + qint64(m_settings.reportWaitMs) * 1000;
        scheduleTick(session.reportDueUs);
    }
}

void UdpStreamService::send(const uchar *packet, const UdpStreamSession &session)
{
    if (m_socket->writeDatagram(reinterpret_cast<const char *>(packet), STREAM_PACKET_SIZE,
            session.address, session.port)
        < 0)
        logRejected(QStringLiteral("cannot send to %1: %2")
                        .arg(endpointText(session.address, session.port), m_socket->errorString()));
}

void UdpStreamService::sendStreamPacket(UdpStreamSession &session)
{
    Packet packet = emptyPacket(STREAM_TYPE_STREAM, quint16(session.sent));
    qToLittleEndian<qint64>(
        QDateTime::currentMSecsSinceEpoch(), packet.data() + OFFSET_SERVER_SENT);
    send(packet.data(), session);
    ++session.sent;
}

void UdpStreamService::sendReport(UdpStreamSession &session)
{
    Packet packet = emptyPacket(STREAM_TYPE_REPORT, 0);
    uchar *bytes = packet.data();
    const double jitter = std::round(session.jitterUs);
    const double latency = std::round(session.transitSumUs / session.distinct);
    // Clamped rather than wrapped: clocks hours apart must not turn into a small latency.
    const double int32Max = std::numeric_limits<qint32>::max();
    const double uint32Max = std::numeric_limits<quint32>::max();
    qToLittleEndian<qint32>(session.distinct, bytes + OFFSET_REPORT_COUNT);
    qToLittleEndian<quint32>(quint32(qMin(jitter, uint32Max)), bytes + OFFSET_REPORT_JITTER);
    qToLittleEndian<qint32>(
        qint32(qBound(-int32Max, latency, int32Max)), bytes + OFFSET_REPORT_LATENCY);
    send(packet.data(), session);
}

void UdpStreamService::handleTick()
{
    const qint64 now = nowUs();
    const qint64 intervalUs = qint64(m_settings.intervalMs) * 1000;
    const qint64 idleUs = qint64(m_settings.idleSeconds) * 1000000;
    qint64 next = NEVER;
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        UdpStreamSession &session = **it;
        if (now - session.lastHeardUs >= idleUs) {
            m_eventLog->write(
                QStringLiteral("session from %1 ended after %2 s of silence: %3 of %4 "
                               "packets received")
                    .arg(endpointText(session.address, session.port))
                    .arg(m_settings.idleSeconds)
                    .arg(session.distinct)
                    .arg(STREAM_PACKETS));
            it = m_sessions.erase(it);
            continue;
        }
        while (session.sent < STREAM_PACKETS && session.startUs + session.sent * intervalUs <= now)
            sendStreamPacket(session);
        if (session.sent < STREAM_PACKETS)
            next = qMin(next, session.startUs + session.sent * intervalUs);

        if (session.reportDueUs <= now) {
            session.reportDueUs = NEVER;
            session.reportCopiesLeft = STREAM_REPORT_COPIES;
            session.nextReportCopyUs = now;
        }
        if (session.reportCopiesLeft > 0 && session.nextReportCopyUs <= now) {
            sendReport(session);
            --session.reportCopiesLeft;
            session.nextReportCopyUs
                = session.reportCopiesLeft > 0 ? now + STREAM_REPORT_SPACING_MS * 1000 : NEVER;
        }
        next = qMin(next, qMin(session.reportDueUs, session.nextReportCopyUs));
        next = qMin(next, session.lastHeardUs + idleUs);
        ++it;
    }
    m_tickTimer->stop();
    if (next != NEVER)
        scheduleTick(next);
}

void UdpStreamService::scheduleTick(qint64 dueUs)
{
    if (m_tickTimer->isActive() && m_scheduledUs <= dueUs)
        return;
    m_scheduledUs = dueUs;
    const qint64 waitUs = qMax<qint64>(0, dueUs - nowUs());
    m_tickTimer->start(int(qMin<qint64>((waitUs + 999) / 1000, std::numeric_limits<int>::max())));
}
