#include "udpstream.h"

#include "runfailure.h"

#include <QDateTime>
#include <QDebug>
#include <QMetaMethod>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#ifdef Q_OS_LINUX
#include <sys/timerfd.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cmath>
#include <limits>

namespace {

constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
const QString CONTROL_TIMER_NAME = QStringLiteral("controlPacketTimer");
} // namespace

PacingTimer::PacingTimer(QObject *parent)
    : QObject(parent)
{
#ifdef Q_OS_LINUX
    m_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_fd >= 0) {
        m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &PacingTimer::handleExpiry);
        return;
    }
    qWarning() << "Cannot create a pacing timer, pacing to whole milliseconds:"
               << qt_error_string(errno);
#endif
    m_fallback = new QTimer(this);
    m_fallback->setSingleShot(true);
    m_fallback->setTimerType(Qt::PreciseTimer);
    connect(m_fallback, &QTimer::timeout, this, &PacingTimer::handleExpiry);
}

PacingTimer::~PacingTimer()
{
#ifdef Q_OS_LINUX
    if (m_fd >= 0) {
        delete m_notifier;
        ::close(m_fd);
    }
#endif
}

void PacingTimer::start(qint64 delayNs)
{
    m_active = true;
    if (!m_clock.isValid())
        m_clock.start();
    m_dueNs = m_clock.nsecsElapsed() + delayNs;
    if (m_fallback) {
        m_fallback->start(int(qBound<qint64>(0, (delayNs + 999999) / 1000000, 2147483647)));
        return;
    }
#ifdef Q_OS_LINUX
    // A zero value would disarm the timer: what is due now fires after a nanosecond.
    const qint64 delay = qMax<qint64>(1, delayNs);
    itimerspec value {};
    value.it_value.tv_sec = time_t(delay / 1000000000);
    value.it_value.tv_nsec = long(delay % 1000000000);
    timerfd_settime(m_fd, 0, &value, nullptr);
#endif
}

void PacingTimer::stop()
{
    m_active = false;
    if (m_fallback) {
        m_fallback->stop();
        return;
    }
#ifdef Q_OS_LINUX
    const itimerspec disarmed {};
    timerfd_settime(m_fd, 0, &disarmed, nullptr);
#endif
}

bool PacingTimer::isDue() const
{
    return m_active && m_clock.nsecsElapsed() >= m_dueNs;
}

void PacingTimer::handleExpiry()
{
#ifdef Q_OS_LINUX
    if (m_fd >= 0) {
        quint64 expirations = 0;
        if (::read(m_fd, &expirations, sizeof expirations) != sizeof expirations)
            return;
    }
#endif
    if (!m_active)
        return;
    m_active = false;
    emit timeout();
}

UdpStreamInfo::UdpStreamInfo(int packetCount, QObject *parent)
    : QObject(parent)
    , m_upstreamJitter(NOT_A_NUMBER)
    , m_upstreamLatency(NOT_A_NUMBER)
    , m_socket(new QUdpSocket(this))
    , m_packetCount(packetCount)
{
    connect(m_socket, &QUdpSocket::connected, this, &UdpStreamInfo::connected);
    connect(m_socket, &QUdpSocket::readyRead, this, &UdpStreamInfo::readyRead);
    connect(m_socket, &QUdpSocket::errorOccurred, this, &UdpStreamInfo::error);
}

void UdpStreamInfo::startPacketTimer()
{
    m_packetTimer.start();
}

bool UdpStreamInfo::ready() const
{
    return m_packetTimer.isValid()
        && m_packetTimer.elapsed() >= qint64(UDPSTREAM_PACKET_INTERVAL_MS) * m_sent
        && m_sent < m_packetCount;
}

bool UdpStreamInfo::isStreamFinished() const
{
    return m_sent >= m_packetCount && m_receivedPackets.size() >= m_packetCount
        && !std::isnan(m_upstreamJitter) && m_upstreamReceived != 0;
}

double UdpStreamInfo::downstreamJitter() const
{
    // Sample standard deviation of the inter-arrival time per sequence step (Welford).
    int count = 0;
    double mean = 0;
    double sumOfSquares = 0;
    auto previous = m_receivedPackets.constBegin();
    if (previous == m_receivedPackets.constEnd())
        return NOT_A_NUMBER;
    for (auto it = std::next(previous); it != m_receivedPackets.constEnd(); previous = it++) {
        const qint64 steps = qint64(it.key()) - qint64(previous.key());
        const double perStep = double((it.value().second - previous.value().second) / steps);
        ++count;
        const double oldMean = mean;
        mean += (perStep - oldMean) / count;
        sumOfSquares += (perStep - mean) * (perStep - oldMean);
    }
    if (count < 2)
        return NOT_A_NUMBER;
    return std::sqrt(sumOfSquares / (count - 1));
}

double UdpStreamInfo::averageRoundTripTime() const
{
    double downstreamLatency = NOT_A_NUMBER;
    int count = 0;
    for (const auto &times : m_receivedPackets) {
        const double latency = double(times.second - times.first);
        downstreamLatency = count == 0
            ? latency
            : downstreamLatency + (latency - downstreamLatency) / (count + 1);
        ++count;
    }
    const double roundTrip = downstreamLatency + m_upstreamLatency;
    // Clocks of agent and server differ: a small negative sum is within their tolerance, a
    // larger one means the clocks cannot be trusted for this run.
    if (roundTrip < -10) {
        qWarning().nospace() << "Average latency measurement discarded because " << roundTrip
                             << "ms is an invalid value.";
        return NOT_A_NUMBER;
    }
    if (roundTrip < 0) {
        qWarning().nospace() << "Average latency measurement has been set to zero because "
                             << roundTrip
                             << "ms is invalid, but within an acceptable tolerance window.";
        return 0;
    }
    return roundTrip;
}

void UdpStreamInfo::abort()
{
    m_socket->abort();
}

int UdpStreamInfo::takeNextSequence()
{
    return m_sent++;
}

void UdpStreamInfo::recordReport(
    int upstreamReceived, double upstreamJitter, double upstreamLatency)
{
    m_upstreamReceived = upstreamReceived;
    m_upstreamJitter = upstreamJitter;
    m_upstreamLatency = upstreamLatency;
}

void UdpStreamInfo::logPacket(int seq, qint64 clientReceivedTimestamp, qint64 pktTimestamp)
{
    m_receivedPackets.insert(quint16(seq), qMakePair(pktTimestamp, clientReceivedTimestamp));
}

UdpStream::UdpStream(QUuid testCode, QHostAddress destination, unsigned short identifier,
    int channelCount, QObject *parent, int packetCount, int timeLimitMs)
    : TestBase(parent)
    , m_testCode(testCode)
    , m_destination(destination)
    , m_limitTimer(new QTimer(this))
    , m_sendTimer(new PacingTimer(this))
    , m_identifier(identifier)
    , m_channelCount(channelCount)
    , m_packetCount(packetCount)
{
    m_limitTimer->setObjectName(QStringLiteral("limitTimer"));
    m_limitTimer->setSingleShot(true);
    m_limitTimer->setTimerType(Qt::PreciseTimer);
    m_limitTimer->setInterval(timeLimitMs);
    connect(m_limitTimer, &QTimer::timeout, this, &UdpStream::handleUDPStreamFinished);

    m_sendTimer->setObjectName(QStringLiteral("sendTimer"));
    connect(m_sendTimer, &PacingTimer::timeout, this, &UdpStream::sendReadyPackets);
}

bool UdpStream::run()
{
    if (m_channelCount < 1 || m_channelCount > UDPSTREAM_MAX_CHANNELS) {
        qDebug() << "Maximum channels:" << UDPSTREAM_MAX_CHANNELS;
        return false;
    }
    for (int i = 0; i < m_channelCount; ++i) {
        QSharedPointer<UdpStreamInfo> channel(new UdpStreamInfo(m_packetCount));
        connect(channel.data(), &UdpStreamInfo::connected, this, &UdpStream::handleConnected);
        connect(channel.data(), &UdpStreamInfo::error, this, &UdpStream::handleSocketError);
        channel->socket()->connectToHost(
            m_destination, UDPSTREAM_SERVER_PORT, QIODevice::ReadWrite);
        m_channels.append(channel);
    }
    m_limitTimer->start();
    return true;
}

void UdpStream::stopTimers()
{
    m_limitTimer->stop();
    // Nothing is due after the end.
    m_sendTimer->stop();
    dropTimers(CONTROL_TIMER_NAME);
}

void UdpStream::kill()
{
    stopTimers();
    for (const auto &channel : qAsConst(m_channels))
        channel->abort();
    if (!deliverPendingReport() && endRun())
        emit testFinished(m_testCode, m_identifier, QJsonObject(), false);
}

QUuid UdpStream::testCode() const
{
    return m_testCode;
}

void UdpStream::handleConnected()
{
    auto *channel = qobject_cast<UdpStreamInfo *>(sender());
    if (!channel)
        return;
    connect(channel, &UdpStreamInfo::readyRead, this, &UdpStream::handleUDPStreamPacket,
        Qt::UniqueConnection);
    sendUDPControlPacket(StreamPacket(StreamPacket::TYPE_CONTROL, 0), channel->socket());
}

void UdpStream::sendReadyPackets()
{
    for (const auto &channel : qAsConst(m_channels)) {
        if (channel->ready())
            sendUDPStreamPacket(channel.data());
    }
    schedulePacing();
}

void UdpStream::schedulePacing()
{
    // A channel that fell behind still sends one packet per pass, so it catches up without a
    // burst.
    qint64 nextDueNs = std::numeric_limits<qint64>::max();
    for (const auto &channel : qAsConst(m_channels)) {
        const QElapsedTimer &timer = channel->packetTimer();
        if (!timer.isValid() || channel->sent() >= m_packetCount)
            continue;
        const qint64 dueNs
            = qint64(UdpStreamInfo::UDPSTREAM_PACKET_INTERVAL_MS) * 1000000 * channel->sent();
        nextDueNs = qMin(nextDueNs, dueNs - timer.nsecsElapsed());
    }
    if (nextDueNs == std::numeric_limits<qint64>::max())
        m_sendTimer->stop();
    else
        m_sendTimer->start(nextDueNs);
}

void UdpStream::sendUDPStreamPacket(UdpStreamInfo *pStream)
{
    static const QMetaMethod sentSignal = QMetaMethod::fromSignal(&UdpStream::streamPacketSent);

    const int sequence = pStream->takeNextSequence();
    StreamPacket packet(StreamPacket::TYPE_STREAM, quint16(sequence));
    packet.setClientTimestamp(QDateTime::currentMSecsSinceEpoch());
    QUdpSocket *socket = pStream->socket();
    if (socket->write(packet.constData(), StreamPacket::STREAM_PACKET_SIZE)
        != StreamPacket::STREAM_PACKET_SIZE) {
        qDebug().nospace() << "Error: writeDatagram: " << socket->errorString();
    }
    if (isSignalConnected(sentSignal))
        emit streamPacketSent(pStream, sequence, pStream->packetTimer().nsecsElapsed());
    // Every 100 packets of the first channel: two seconds at the stream's pace.
    if (pStream == m_channels.first().data() && sequence > 0 && sequence % 100 == 0) {
        int received = 0;
        for (const auto &channel : qAsConst(m_channels))
            received += channel->receivedCount();
        reportProgress(QStringLiteral("sent %1 packets per channel, received %2 from the server")
                           .arg(sequence)
                           .arg(received));
    }
}

void UdpStream::sendUDPControlPacket(StreamPacket p, QUdpSocket *pSock)
{
    // Three copies 20 ms apart: a control packet lost on the way would stall the channel.
    const QPointer<QUdpSocket> socket(pSock);
    for (int delay : {0, 20, 40}) {
        auto *timer = new QTimer(this);
        timer->setObjectName(CONTROL_TIMER_NAME);
        timer->setSingleShot(true);
        timer->setInterval(delay);
        connect(timer, &QTimer::timeout, this, [socket, p, timer]() {
            if (socket
                && socket->write(p.constData(), StreamPacket::STREAM_PACKET_SIZE)
                    != StreamPacket::STREAM_PACKET_SIZE) {
                qDebug().nospace() << "Error: writeDatagram: " << socket->errorString();
            }
            timer->deleteLater();
        });
        timer->start();
    }
}

void UdpStream::handleUDPStreamPacket()
{
    auto *channel = qobject_cast<UdpStreamInfo *>(sender());
    if (!channel)
        return;
    // The server's packets of all channels arrive together, just when the agent's are due: a
    // packet that is due goes out before the next one is read, not after the whole burst.
    if (m_sendTimer->isDue())
        sendReadyPackets();
    const qint64 receiveTime = QDateTime::currentMSecsSinceEpoch();
    QUdpSocket *socket = channel->socket();
    StreamPacket packet;
    const qint64 size = socket->readDatagram(packet.data(), StreamPacket::STREAM_PACKET_SIZE);
    if (size < 0) {
        qWarning().nospace().noquote() << "Error reading data from socket: " << socket->error()
                                       << " " << socket->errorString();
        return;
    }
    if (size != StreamPacket::STREAM_PACKET_SIZE) {
        qDebug() << "Error: Wrong size datagram received." << size;
        return;
    }
    if (packet.magic() != StreamPacket::STREAM_MAGIC)
        return;
    m_answered = true;

    switch (packet.type()) {
    case StreamPacket::TYPE_REPORT:
        channel->recordReport(packet.upstreamReceived(), packet.upstreamJitterUs() / 1000.0,
            packet.upstreamLatencyUs() / 1000.0);
        break;
    case StreamPacket::TYPE_CONTROL:
        sendUDPControlPacket(packet, socket);
        break;
    case StreamPacket::TYPE_STREAM:
        // The agent's own stream keeps pace with the server's from its first packet on.
        if (!channel->packetTimer().isValid()) {
            channel->startPacketTimer();
            if (!hasEnded())
                schedulePacing();
        }
        channel->logPacket(packet.sequence(), receiveTime, packet.serverTimestamp());
        break;
    default:
        qDebug() << "UNKNOWN REPORT TYPE";
        break;
    }

    if (!hasEnded() && isUDPStreamFinished())
        postFinish("handleUDPStreamFinished");
}

void UdpStream::handleSocketError(QAbstractSocket::SocketError error)
{
    if (auto *channel = qobject_cast<UdpStreamInfo *>(sender()))
        qDebug() << channel->socket()->errorString();
    qDebug().nospace() << "Socket Error " << error;
    if (m_socketFailure.isEmpty())
        m_socketFailure = RunFailure::ofSocketError(error);
    handleUDPStreamFinished();
}

bool UdpStream::isUDPStreamFinished()
{
    for (const auto &channel : qAsConst(m_channels)) {
        if (!channel->isStreamFinished())
            return false;
    }
    return true;
}

void UdpStream::handleUDPStreamFinished()
{
    if (!endRun())
        return;
    stopTimers();

    QJsonObject json;
    writeJson(json);
    printStreamResults();
    reportLater([this, json] { emit testFinished(m_testCode, m_identifier, json, true); });
}

void UdpStream::fillStats(UDPStreamStats &stats) const
{
    stats = UDPStreamStats();
    float downstreamCount = 0;
    float upstreamCount = 0;
    for (const auto &channel : m_channels) {
        const int received = channel->receivedCount();
        const int upstreamReceived = channel->upstreamReceived();
        const double downstreamJitter = channel->downstreamJitter();
        const double roundTrip = channel->averageRoundTripTime();
        const int bothWays = received + upstreamReceived;

        stats.downstreamJitter
            = float(double(stats.downstreamJitter) + downstreamJitter * received);
        downstreamCount = float(double(downstreamCount) + received);
        // A server may stream more than the expected packets; a channel never loses fewer
        // than none.
        stats.downstreamPacketLossRatio
            = float(double(stats.downstreamPacketLossRatio) + qMax(0, m_packetCount - received));
        stats.upstreamJitter
            = float(double(stats.upstreamJitter) + channel->upstreamJitter() * upstreamReceived);
        upstreamCount = float(double(upstreamCount) + upstreamReceived);
        stats.upstreamPacketLossRatio = float(
            double(stats.upstreamPacketLossRatio) + qMax(0, m_packetCount - upstreamReceived));
        stats.averageRoundTripTime
            = float(double(stats.averageRoundTripTime) + roundTrip * bothWays);
    }

    const double expected = double(m_channels.size()) * m_packetCount;
    if (downstreamCount > 0)
        stats.downstreamJitter = float(double(stats.downstreamJitter) / downstreamCount);
    stats.downstreamPacketLossRatio = float(double(stats.downstreamPacketLossRatio) / expected);
    if (upstreamCount > 0)
        stats.upstreamJitter = float(double(stats.upstreamJitter) / upstreamCount);
    stats.upstreamPacketLossRatio = float(double(stats.upstreamPacketLossRatio) / expected);
    if (downstreamCount > 0 || upstreamCount > 0) {
        stats.averageRoundTripTime
            = float(double(stats.averageRoundTripTime) / (double(downstreamCount) + upstreamCount));
    }
}

void UdpStream::writeJson(QJsonObject &json) const
{
    UDPStreamStats stats;
    fillStats(stats);
    json.insert(QStringLiteral("destination"), m_destination.toString());
    json.insert(QStringLiteral("channel_count"), m_channelCount);
    const QString failed = failure();
    if (!failed.isEmpty()) {
        RunFailure::mark(json, failed);
        return;
    }
    if (std::isfinite(stats.downstreamJitter))
        json.insert(QStringLiteral("downstream_jitter"), double(stats.downstreamJitter));
    json.insert(
        QStringLiteral("downstream_packet_loss_ratio"), double(stats.downstreamPacketLossRatio));
    if (std::isfinite(stats.upstreamJitter))
        json.insert(QStringLiteral("upstream_jitter"), double(stats.upstreamJitter));
    if (std::isfinite(stats.averageRoundTripTime))
        json.insert(QStringLiteral("rtt_avg"), double(stats.averageRoundTripTime));
    json.insert(
        QStringLiteral("upstream_packet_loss_ratio"), double(stats.upstreamPacketLossRatio));
}

QString UdpStream::failure() const
{
    if (m_answered)
        return QString();
    return m_socketFailure.isEmpty() ? QLatin1String(RunFailure::NO_ANSWER) : m_socketFailure;
}

void UdpStream::printStreamResults()
{
    UDPStreamStats stats;
    fillStats(stats);
    qDebug().nospace() << "Downstream: jitter=" << stats.downstreamJitter
                       << "ms, packetLoss=" << stats.downstreamPacketLossRatio * 100 << "%";
    qDebug().nospace() << "Upstream: jitter=" << stats.upstreamJitter
                       << "ms, packetLoss=" << stats.upstreamPacketLossRatio * 100 << "%";
    qDebug().nospace() << "Average round trip time=" << stats.averageRoundTripTime << "ms";
}
