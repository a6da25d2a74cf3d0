/*
 * Streams numbered UDP packets in both directions over several channels and turns the arrivals and
 * the server's reports into loss, jitter and round-trip figures. run() connects one socket per
 * channel and sends control packets. The first stream packet arriving on a channel hands that
 * channel to a sender thread, which paces the outgoing packets by due time while the event loop
 * reads the replies. The two threads share the lanes and departures under a mutex, and the
 * channels' counters of packets sent. Completion, time limit, socket error, busy server and kill()
 * all compete to end the run, and endRun() lets one through. The sender must be stopped before the
 * sockets are closed or destroyed.
 */
#include "udpstream.h"

#include "datagram.h"
#include "runfailure.h"

#include <QDateTime>
#include <QDebug>
#include <QPointer>
#include <QTimer>

#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif
#include <sys/socket.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>

namespace {

// Stands for "no figure yet". It spreads through sums and makes ordered comparisons false, so
// users test it with std::isnan or std::isfinite.
constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
// Due time when no lane has a packet to come; larger than any real one, so std::min replaces it
// with the first real due time.
constexpr qint64 NEVER = std::numeric_limits<qint64>::max();
// Shared by the timers sendUDPControlPacket() makes, so that stopTimers() can find them all by
// name.
const QString CONTROL_TIMER_NAME = QStringLiteral("controlPacketTimer");
// The stream's last stretch shorter than this share of an interval is too short to report on.
constexpr int STREAM_TAIL_SHARE = 10;

// Copied by each UdpStream when it is built, so a change does not reach streams that already
// exist. 0 means no interval lines.
int s_reportIntervalMs = 0;

// run() turns these values into steady_clock time points, so both must count from the same origin.
// A wall clock would also jump when it is set, and the pacing with it.
qint64 monotonicNs()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before the multiplication, which would overflow a 32-bit time_t after about two
    // seconds.
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}
} // namespace

// Both handlers are called on the sender thread without the lock held, so they must hand work over
// to the event loop rather than touch its objects.
StreamSender::StreamSender(
    int packetCount, qint64 intervalNs, SentHandler sent, FailureHandler failed)
    : m_packetCount(packetCount)
    , m_intervalNs(intervalNs)
    , m_sent(std::move(sent))
    , m_failed(std::move(failed))
{ }

// Destroying a std::thread that is still joinable terminates the program, so the thread is joined
// first.
StreamSender::~StreamSender()
{
    stop();
}

// Puts a channel on the schedule from now on: its packet 0 is due at once, packet n at the start
// time plus n intervals.
void StreamSender::begin(int index, UdpStreamInfo *channel)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping)
        return;
    // Channels may begin in any order. If index 2 comes first, the list grows to three lanes, and
    // run() passes over those that have no channel.
    if (m_lanes.size() <= index)
        m_lanes.resize(index + 1);
    // The descriptor is fetched here, on the caller's thread, so that the sender thread never has
    // to use the QUdpSocket.
    m_lanes[index] = {channel, int(channel->socket()->socketDescriptor()), monotonicNs()};
    // The thread may be asleep with no due time at all, or with a later one than this lane's.
    m_wake.notify_one();
}

// Starts the thread once; a second call, or one after stop(), does nothing. It may run before any
// lane exists, as the thread then waits for begin().
void StreamSender::start(int channels)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_thread.joinable() || m_stopping)
        return;
    // No growth while the thread appends.
    m_departures.reserve(channels * m_packetCount);
    // Still under the lock, so run() cannot look at the lanes before this assignment is complete.
    m_thread = std::thread(&StreamSender::run, this);
}

// May be called repeatedly, but is final: begin() and start() do nothing afterwards. It must not
// be called from the sender's own handlers, since a thread cannot join itself.
void StreamSender::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_wake.notify_one();
    }
    // Joined after the lock is released: run() has to take the mutex again to finish its pass, and
    // would wait forever if it were held here.
    if (m_thread.joinable())
        m_thread.join();
}

bool StreamSender::isRunning() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_thread.joinable() && !m_stopping;
}

// Returns a copy. run() adds departures at the end of each pass, so packets of a pass still under
// way are not in it.
QVector<StreamSender::Departure> StreamSender::departures() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_departures;
}

// Gives the lateness that the given fraction of packets did not exceed, or NaN when none was sent.
// With 250 packets and 0.99, 247.5 is rounded up to 248, so the result is the 248th smallest
// value, at index 247. The bounds keep a fraction of 0 at the first value. The values are copied
// under the lock and ranked outside it, so the sender is not held up.
double StreamSender::latenessPercentileMs(double fraction) const
{
    std::vector<qint64> lateness;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        lateness.reserve(size_t(m_departures.size()));
        for (const Departure &departure : m_departures)
            lateness.push_back(departure.latenessNs);
    }
    if (lateness.empty())
        return NOT_A_NUMBER;
    // Nearest rank.
    const size_t rank = size_t(qBound<double>(
        0, std::ceil(fraction * double(lateness.size())) - 1, double(lateness.size() - 1)));
    // Only the element at this rank has to be in its place, which costs less than a full sort.
    std::nth_element(lateness.begin(), lateness.begin() + qint64(rank), lateness.end());
    return double(lateness[rank]) / 1e6;
}

// Acts on the calling thread, so run() calls it from the sender thread itself. A refusal is not an
// error: packets still go out, perhaps later than due.
void StreamSender::raisePriority()
{
#ifdef Q_OS_LINUX
    // The kernel may wake a sleeper up to its timer slack (50 µs) late, to batch wake-ups.
    prctl(PR_SET_TIMERSLACK, 1UL);
#endif
    // On a loaded computer a thread that wakes at its due time waits behind every program
    // runnable on its core, for milliseconds. The lowest real-time priority, where the system
    // grants it (root, CAP_SYS_NICE, or a RLIMIT_RTPRIO the service unit gives), lets it send
    // on time; it runs a few µs per packet, and resets in any child. Elsewhere a short time
    // slice (Linux 6.12 on) lets the fair scheduler put it before a program that runs long.
    sched_param priority {};
    priority.sched_priority = 1;
#ifdef SCHED_RESET_ON_FORK
    // Success returns at once, because the time slice requested further down would put the thread
    // back under the ordinary scheduler.
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &priority) == 0)
        return;
#else
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) == 0)
        return;
#endif
#if defined(Q_OS_LINUX) && defined(SYS_sched_setattr)
    // Handed to the kernel as raw memory: the order and widths of these fields must match its
    // sched_attr structure.
    struct
    {
        quint32 size, policy;
        quint64 flags;
        qint32 nice;
        quint32 priority;
        quint64 runtime, deadline, period;
    } attributes {};
    attributes.size = sizeof attributes;
    attributes.policy = SCHED_OTHER;
    // In nanoseconds, so a slice of 0.1 ms.
    attributes.runtime = 100000;
    syscall(SYS_sched_setattr, 0, &attributes, 0);
#endif
}

// Each pass collects the due lanes under the lock, sends without it, then takes it again to record
// the departures. Waiting also releases the lock, so begin() and stop() can always get in.
void StreamSender::run()
{
    raisePriority();
    // A copy of what sending needs, because begin() may resize the lanes while the lock is
    // released.
    struct Due
    {
        int index;
        int fd;
        UdpStreamInfo *channel;
        qint64 dueNs;
    };
    std::vector<Due> due;
    QVector<Departure> sent;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        const qint64 now = monotonicNs();
        qint64 next = NEVER;
        due.clear();
        for (int i = 0; i < m_lanes.size(); ++i) {
            const Lane &lane = m_lanes.at(i);
            // A lane that has sent all its packets stays in the list but is never due again.
            if (!lane.channel || lane.channel->sent() >= m_packetCount)
                continue;
            // Counted from the lane's start and not from the previous packet, so delays do not add
            // up: at 20 ms, packet 50 is due 1 s after the start even if packet 49 left late.
            const qint64 at = lane.startNs + m_intervalNs * lane.channel->sent();
            if (at <= now)
                due.push_back({i, lane.fd, lane.channel, at});
            else
                next = std::min(next, at);
        }
        // Sleeps until the earliest due time, or until begin() or stop() notifies. Any wake-up, a
        // spurious one too, goes back to the top and works out the lanes afresh.
        if (due.empty()) {
            if (next == NEVER)
                m_wake.wait(lock);
            else
                m_wake.wait_until(
                    lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next)));
            continue;
        }
        // One packet per channel and pass: a channel that fell behind catches up without a
        // burst.
        lock.unlock();
        sent.clear();
        for (const Due &packet : due) {
            // The number is taken before the send, so a packet that fails to leave still counts as
            // sent and leaves a gap in the sequence.
            const int sequence = packet.channel->takeNextSequence();
            StreamPacket bytes(StreamPacket::TYPE_STREAM, quint16(sequence));
            bytes.setClientTimestamp(QDateTime::currentMSecsSinceEpoch());
            // MSG_DONTWAIT makes a full buffer an immediate error; a blocking send would delay the
            // other channels.
            const ssize_t written = ::send(
                packet.fd, bytes.constData(), StreamPacket::STREAM_PACKET_SIZE, MSG_DONTWAIT);
            // Kept at once, since the calls that follow may overwrite errno.
            const int error = errno;
            // The lateness is taken after the send, so it includes the time of the call, and
            // failed sends are recorded too.
            sent.append({packet.index, sequence, monotonicNs() - packet.dueNs});
            if (written != StreamPacket::STREAM_PACKET_SIZE)
                m_failed(packet.index, error);
            else
                m_sent(packet.index, sequence);
        }
        // One lock for the whole pass, held only for the append; the loop condition and the waits
        // need it held as well.
        lock.lock();
        m_departures += sent;
    }
}

// The upstream figures start as NaN, and isStreamFinished() reads a NaN jitter as "no report yet".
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

// Needs all packets sent, as many different ones received, and a server report that counts at
// least one. A single packet lost on the way down keeps this false, and the time limit then ends
// the run.
bool UdpStreamInfo::isStreamFinished() const
{
    return sent() >= m_packetCount && m_receivedPackets.size() >= m_packetCount
        && !std::isnan(m_upstreamJitter) && m_upstreamReceived != 0;
}

// Walks the packets in sequence order and needs at least three, for two differences. A gap is
// spread over the steps it spans, so loss does not look like jitter: packets 4 and 6 arriving 40
// ms apart give 20 ms per step. The division is in whole milliseconds, so 45 ms over 2 steps gives
// 22.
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
        // For steps of 20 and 22 ms the mean goes to 20, then 21, and the sum of squares to 0,
        // then 1 * 2 = 2; the result is sqrt(2 / 1), about 1.41 ms.
        mean += (perStep - oldMean) / count;
        sumOfSquares += (perStep - mean) * (perStep - oldMean);
    }
    if (count < 2)
        return NOT_A_NUMBER;
    return std::sqrt(sumOfSquares / (count - 1));
}

// Adds the mean one-way time down, receipt minus server timestamp, to the upstream latency the
// server reported. A clock offset enters the two halves with opposite signs: with the server 5 ms
// ahead and 10 ms each way, they read 5 and 15, and the sum is still 20.
double UdpStreamInfo::averageRoundTripTime() const
{
    double downstreamLatency = NOT_A_NUMBER;
    int count = 0;
    for (const auto &times : m_receivedPackets) {
        const double latency = double(times.second - times.first);
        // Running mean. The first value has to replace the NaN start, which would otherwise stay
        // in every later step.
        downstreamLatency = count == 0
            ? latency
            : downstreamLatency + (latency - downstreamLatency) / (count + 1);
        ++count;
    }
    // NaN when no packet arrived or no report came. Both comparisons below are then false, and the
    // NaN is returned as it is.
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

// Counts the gaps below the highest number seen: after 0, 1 and 3 it gives 3 + 1 - 3 = 1. Packets
// lost after the highest one do not show here.
int UdpStreamInfo::missingCount() const
{
    return m_receivedPackets.isEmpty()
        ? 0
        : int(m_receivedPackets.lastKey()) + 1 - m_receivedPackets.size();
}

void UdpStreamInfo::abort()
{
    m_socket->abort();
}

// Returns the value before the increment, so numbers start at 0 and the counter equals the numbers
// taken. It is atomic because the sender thread raises it while the event loop reads it.
int UdpStreamInfo::takeNextSequence()
{
    return m_sent.fetch_add(1, std::memory_order_acq_rel);
}

// A later report replaces an earlier one. Jitter and latency are in milliseconds.
void UdpStreamInfo::recordReport(
    int upstreamReceived, double upstreamJitter, double upstreamLatency)
{
    m_upstreamReceived = upstreamReceived;
    m_upstreamJitter = upstreamJitter;
    m_upstreamLatency = upstreamLatency;
}

// The first packet has no predecessor to differ from, so a figure exists from the second on.
double UdpStreamInfo::interarrivalJitter() const
{
    return m_transits < 2 ? NOT_A_NUMBER : m_interarrivalJitterUs / 1000.0;
}

// Smooths the change in transit time between packets in the order they arrive. A duplicate is left
// out, as its second arrival would pass for a change in transit.
void UdpStreamInfo::logArrival(int seq, qint64 arrivalUs, qint64 pktTimestamp)
{
    if (m_receivedPackets.contains(quint16(seq)))
        return;
    // RFC 3550, 6.4.1, in arrival order: the clocks' offset is in every transit time and
    // cancels in their differences.
    const double transitUs = double(arrivalUs) - double(pktTimestamp) * 1000.0;
    // Each difference moves the estimate by a sixteenth: from 0, a transit that grows by 1600 µs
    // gives 100 µs, and an unchanged one after it gives 93.75 µs.
    if (m_transits > 0)
        m_interarrivalJitterUs
            += (std::fabs(transitUs - m_lastTransitUs) - m_interarrivalJitterUs) / 16.0;
    ++m_transits;
    m_lastTransitUs = transitUs;
}

// Keyed by sequence number, so a duplicate replaces the times of the first arrival and does not
// raise the count. The server's timestamp comes first in the pair, the agent's receipt second.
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
    , m_reportIntervalMs(s_reportIntervalMs)
    , m_intervalTimer(new QTimer(this))
    , m_identifier(identifier)
    , m_channelCount(channelCount)
    , m_packetCount(packetCount)
{
    m_limitTimer->setObjectName(QStringLiteral("limitTimer"));
    m_limitTimer->setSingleShot(true);
    m_limitTimer->setTimerType(Qt::PreciseTimer);
    // The end of a run in which packets or reports were lost, since such a run never counts as
    // complete.
    m_limitTimer->setInterval(timeLimitMs);
    connect(m_limitTimer, &QTimer::timeout, this, &UdpStream::handleUDPStreamFinished);

    m_intervalTimer->setObjectName(QStringLiteral("streamIntervalTimer"));
    m_intervalTimer->setTimerType(Qt::PreciseTimer);
    m_intervalTimer->setInterval(m_reportIntervalMs);
    connect(m_intervalTimer, &QTimer::timeout, this, &UdpStream::reportInterval);

    // The sender's news reach the event loop as posted calls, which die with the test.
    m_sender = std::make_unique<StreamSender>(
        packetCount, qint64(UdpStreamInfo::UDPSTREAM_PACKET_INTERVAL_MS) * 1000000,
        [this](int channel, int sequence) {
            // Every 100 packets of the first channel: two seconds at the stream's pace.
            if (channel == 0 && sequence > 0 && sequence % 100 == 0)
                QMetaObject::invokeMethod(
                    this, [this, sequence] { handleStreamPacketSent(0, sequence); },
                    Qt::QueuedConnection);
        },
        [this](int channel, int error) {
            // Every failure is posted, unlike the packets sent, since any one of them may have to
            // end the run.
            QMetaObject::invokeMethod(
                this, [this, channel, error] { handleSendFailure(channel, error); },
                Qt::QueuedConnection);
        });
}

UdpStream::~UdpStream()
{
    // Before the channels go: the sender writes to their sockets.
    m_sender->stop();
}

void UdpStream::setReportIntervalMs(int intervalMs)
{
    s_reportIntervalMs = std::max(intervalMs, 0);
}

// On false nothing was started and testFinished will not follow. On true the outcome comes later
// through that signal.
bool UdpStream::run()
{
    if (m_channelCount < 1 || m_channelCount > UDPSTREAM_MAX_CHANNELS) {
        qDebug() << "Maximum channels:" << UDPSTREAM_MAX_CHANNELS;
        return false;
    }
    for (int i = 0; i < m_channelCount; ++i) {
        QSharedPointer<UdpStreamInfo> channel(new UdpStreamInfo(m_packetCount));
        // Connected before connectToHost(), so that no signal raised during that call is missed.
        connect(channel.data(), &UdpStreamInfo::connected, this, &UdpStream::handleConnected);
        connect(channel.data(), &UdpStreamInfo::error, this, &UdpStream::handleSocketError);
        // For UDP this exchanges no packets. It fixes the peer, which lets the sender thread use
        // send() without an address.
        channel->socket()->connectToHost(
            m_destination, UDPSTREAM_SERVER_PORT, QIODevice::ReadWrite);
        m_channels.append(channel);
    }
    // Ready before the first stream packet is due: a thread that starts then would make it
    // late.
    m_sender->start(m_channelCount);
    m_limitTimer->start();
    m_runClock.start();
    if (m_reportIntervalMs > 0)
        m_intervalTimer->start();
    return true;
}

// Returns only when the sender thread has ended, so the departures and sent counts no longer
// change afterwards.
void UdpStream::stopTimers()
{
    m_limitTimer->stop();
    m_intervalTimer->stop();
    // Nothing is due after the end.
    m_sender->stop();
    dropTimers(CONTROL_TIMER_NAME);
}

// The sender is stopped before the sockets are aborted; otherwise its thread could write to a
// descriptor already closed, or reused for something else.
void UdpStream::kill()
{
    stopTimers();
    for (const auto &channel : qAsConst(m_channels))
        channel->abort();
    // The unsuccessful, empty result goes out only if no pending report was delivered and the run
    // had not ended before.
    if (!deliverPendingReport() && endRun())
        emit testFinished(m_testCode, m_identifier, QJsonObject(), false);
}

QUuid UdpStream::testCode() const
{
    return m_testCode;
}

bool UdpStream::isSending() const
{
    return m_sender->isRunning();
}

QVector<StreamSender::Departure> UdpStream::departures() const
{
    return m_sender->departures();
}

void UdpStream::handleConnected()
{
    auto *channel = qobject_cast<UdpStreamInfo *>(sender());
    if (!channel)
        return;
    // Unique, so that a repeated connected signal does not make each datagram call the handler
    // twice.
    connect(channel, &UdpStreamInfo::readyRead, this, &UdpStream::handleUDPStreamPacket,
        Qt::UniqueConnection);
    // Set up before the first request leaves, so that the first answer can already be timed.
    Datagram::watchArrivals(*channel->socket());
    sendUDPControlPacket(StreamPacket(StreamPacket::TYPE_CONTROL, 0), channel->socket());
}

// Arrives as a queued call, possibly after the run has ended, hence the check. The sent figure is
// per channel and the received one a sum: with 3 channels, 100 sent may stand beside 300 received.
void UdpStream::handleStreamPacketSent(int channel, int sequence)
{
    Q_UNUSED(channel)
    // The interval lines say this and more.
    if (hasEnded() || m_reportIntervalMs > 0)
        return;
    int received = 0;
    for (const auto &each : qAsConst(m_channels))
        received += each->receivedCount();
    reportProgress(QStringLiteral("sent %1 packets per channel, received %2 from the server")
                       .arg(sequence)
                       .arg(received));
}

// Also a queued call that can come after the end. A packet dropped for lack of buffer space keeps
// its sequence number and stays in the sent count.
void UdpStream::handleSendFailure(int channel, int error)
{
    if (hasEnded() || channel >= m_channels.size())
        return;
    qDebug().nospace() << "Error: writeDatagram: " << qt_error_string(error);
    // A full buffer loses this packet, as the line would; anything else ends the run, as an
    // error of the socket does.
    if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS)
        return;
    qDebug().nospace() << "Socket Error " << error;
    handleUDPStreamFinished();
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
        // The packet is captured by value and the socket through a QPointer, which turns null if
        // the socket is destroyed before the timer fires.
        connect(timer, &QTimer::timeout, this, [socket, p, timer]() {
            if (socket
                && socket->write(p.constData(), StreamPacket::STREAM_PACKET_SIZE)
                    != StreamPacket::STREAM_PACKET_SIZE) {
                qDebug().nospace() << "Error: writeDatagram: " << socket->errorString();
            }
            // The timer is still emitting its signal here, so it must not be deleted directly.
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
    // Taken before the read, to stay close to the arrival.
    const qint64 receiveTime = QDateTime::currentMSecsSinceEpoch();
    QUdpSocket *socket = channel->socket();
    StreamPacket packet;
    const qint64 size = socket->readDatagram(packet.data(), StreamPacket::STREAM_PACKET_SIZE);
    if (size < 0) {
        qWarning().nospace().noquote() << "Error reading data from socket: " << socket->error()
                                       << " " << socket->errorString();
        return;
    }
    // Comes before the length check, which would drop a refusal of any other length without ending
    // the run.
    if (StreamPacket::isBusy(packet.constData(), size)) {
        // The server has no place for this channel: the run can measure nothing true of the
        // line, and ends at once.
        qInfo() << "The stream server is busy; it refused a channel.";
        m_busy = true;
        if (!hasEnded())
            handleUDPStreamFinished();
        return;
    }
    if (size != StreamPacket::STREAM_PACKET_SIZE) {
        qDebug() << "Error: Wrong size datagram received." << size;
        return;
    }
    if (packet.magic() != StreamPacket::STREAM_MAGIC)
        return;
    // Set by any packet of full size with the right magic, whatever its type. From then on
    // failure() no longer reports a socket error.
    m_answered = true;

    switch (packet.type()) {
    case StreamPacket::TYPE_REPORT:
        // Microseconds in the packet, milliseconds in the channel: 1500 becomes 1.5.
        channel->recordReport(packet.upstreamReceived(), packet.upstreamJitterUs() / 1000.0,
            packet.upstreamLatencyUs() / 1000.0);
        break;
    case StreamPacket::TYPE_CONTROL:
        // Goes back unchanged, again in three copies.
        sendUDPControlPacket(packet, socket);
        break;
    case StreamPacket::TYPE_STREAM:
        // The agent's own stream keeps pace with the server's from its first packet on.
        if (!channel->packetTimer().isValid()) {
            channel->startPacketTimer();
            if (!hasEnded()) {
                // The sender knows channels by their position in m_channels, so the index has to
                // be looked up. The packet timer, valid from the first stream packet on, keeps
                // this to once per channel.
                for (int i = 0; i < m_channels.size(); ++i) {
                    if (m_channels.at(i).data() == channel)
                        m_sender->begin(i, channel);
                }
            }
        }
        // Must come before logPacket(), which enters the sequence number that the duplicate check
        // here looks for; the other way round every packet would be skipped.
        channel->logArrival(
            packet.sequence(), Datagram::lastArrivalUs(*socket), packet.serverTimestamp());
        channel->logPacket(packet.sequence(), receiveTime, packet.serverTimestamp());
        break;
    default:
        qDebug() << "UNKNOWN REPORT TYPE";
        break;
    }

    // The handler is passed as text, so renaming it means changing this string by hand.
    if (!hasEnded() && isUDPStreamFinished())
        postFinish("handleUDPStreamFinished");
}

// Keeps the first error, as later ones may only follow from it, and ends the run with what was
// measured so far.
void UdpStream::handleSocketError(QAbstractSocket::SocketError error)
{
    if (auto *channel = qobject_cast<UdpStreamInfo *>(sender()))
        qDebug() << channel->socket()->errorString();
    qDebug().nospace() << "Socket Error " << error;
    if (m_socketFailure.isEmpty())
        m_socketFailure = RunFailure::ofSocketError(error);
    handleUDPStreamFinished();
}

// True for an empty list too, which run() rules out by refusing fewer than one channel.
bool UdpStream::isUDPStreamFinished()
{
    for (const auto &channel : qAsConst(m_channels)) {
        if (!channel->isStreamFinished())
            return false;
    }
    return true;
}

// Reached from the time limit, a completed stream, a busy server and errors; endRun() lets only
// the first through. The result is built after the sender has stopped, so its figures are final.
void UdpStream::handleUDPStreamFinished()
{
    if (!endRun())
        return;
    // Read before stopTimers(), which makes the timer inactive.
    const bool reporting = m_intervalTimer->isActive();
    stopTimers();

    QJsonObject json;
    writeJson(json);
    printStreamResults();
    if (reporting) {
        // With an interval of 1000 ms the limit is 100 ms: a remainder of 60 ms gets no line of
        // its own, one of 400 ms does.
        if (m_runClock.elapsed() - m_intervalStartMs >= m_reportIntervalMs / STREAM_TAIL_SHARE)
            reportInterval();
        reportEnd(json);
    }
    // The JSON is copied into the call. True means the run came to its end by itself; a failed
    // measurement is marked inside the JSON.
    reportLater([this, json] { emit testFinished(m_testCode, m_identifier, json, true); });
}

// Subtracts the totals kept at the last line from the present ones. Jitter is the exception: it
// covers the stream so far, averaged over the channels that have a figure.
void UdpStream::reportInterval()
{
    const qint64 now = m_runClock.elapsed();
    if (now <= m_intervalStartMs)
        return;
    int sent = 0;
    int received = 0;
    int missing = 0;
    double jitter = 0;
    int jitterChannels = 0;
    for (const auto &channel : qAsConst(m_channels)) {
        sent += channel->sent();
        received += channel->receivedCount();
        missing += channel->missingCount();
        const double channelJitter = channel->interarrivalJitter();
        if (std::isfinite(channelJitter)) {
            jitter += channelJitter;
            ++jitterChannels;
        }
    }
    // A late packet that fills a gap counted as lost before makes no negative loss.
    const int lost = std::max(0, missing - m_intervalMissing);
    QString down
        = QStringLiteral("down %1 received, %2 lost").arg(received - m_intervalReceived).arg(lost);
    if (jitterChannels > 0)
        down += QStringLiteral(", jitter so far (RFC 3550) %1 ms")
                    .arg(jitter / jitterChannels, 0, 'f', 3);
    // The server tells what it received of the agent's stream only once the stream is over.
    reportProgress(QStringLiteral("%1-%2 s: %3; up %4 sent, upstream loss and jitter at the end")
                       .arg(m_intervalStartMs / 1000.0, 0, 'f', 2)
                       .arg(now / 1000.0, 0, 'f', 2)
                       .arg(down)
                       .arg(sent - m_intervalSent));
    // The new totals become the base, even when the missing count fell: going from 5 to 3 prints 0
    // lost, and a following 4 prints 1.
    m_intervalStartMs = now;
    m_intervalSent = sent;
    m_intervalReceived = received;
    m_intervalMissing = missing;
}

// Prints one closing line, or none for a failed run, whose JSON has no figures to quote. The keys
// used here must match those writeJson() inserts; a missing one would read as 0 loss.
void UdpStream::reportEnd(const QJsonObject &json) const
{
    if (!failure().isEmpty())
        return;
    int received = 0;
    int upstreamReceived = 0;
    bool reported = false;
    for (const auto &channel : qAsConst(m_channels)) {
        received += channel->receivedCount();
        upstreamReceived += channel->upstreamReceived();
        // One channel with a report is enough for the upstream half of the line.
        reported = reported || !std::isnan(channel->upstreamJitter());
    }
    const int expected = int(m_channels.size()) * m_packetCount;
    // In the result's own figures, so that the line and the document agree.
    const auto direction = [&json, expected](const char *name, int count, const char *where,
                               const char *lossKey, const char *jitterKey) {
        QString text = QStringLiteral("%1 %2 of %3 %4 (%5 % lost)")
                           .arg(QLatin1String(name))
                           .arg(count)
                           .arg(expected)
                           .arg(QLatin1String(where))
                           .arg(json.value(QLatin1String(lossKey)).toDouble() * 100, 0, 'f', 2);
        // writeJson() leaves the key out when there is no figure, and the text then has no jitter
        // part.
        const QJsonValue jitter = json.value(QLatin1String(jitterKey));
        if (jitter.isDouble())
            text += QStringLiteral(", jitter (RFC 3550) %1 ms").arg(jitter.toDouble(), 0, 'f', 3);
        return text;
    };
    const QString up = reported ? direction("up", upstreamReceived, "received by the server",
                           "upstream_packet_loss_ratio", "upstream_jitter_rfc3550")
                                : QStringLiteral("up: no report from the server");
    reportProgress(QStringLiteral("whole stream: %1; %2")
                       .arg(direction("down", received, "received", "downstream_packet_loss_ratio",
                                "downstream_jitter_rfc3550"),
                           up));
}

// Sums over the channels first, then divides. Jitter is weighted by packets received: 100 packets
// at 2 ms and 300 at 4 ms give 1400 / 400 = 3.5 ms. NaN from one channel makes the whole mean NaN,
// which writeJson() leaves out.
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
        // Weighted by the packets of both directions, as both went into the round trip.
        stats.averageRoundTripTime
            = float(double(stats.averageRoundTripTime) + roundTrip * bothWays);
    }

    const double expected = double(m_channels.size()) * m_packetCount;
    if (downstreamCount > 0)
        stats.downstreamJitter = float(double(stats.downstreamJitter) / downstreamCount);
    // Two channels of 100 packets with 90 and 100 received give 10 / 200 = 0.05, a ratio and not a
    // percentage.
    stats.downstreamPacketLossRatio = float(double(stats.downstreamPacketLossRatio) / expected);
    if (upstreamCount > 0)
        stats.upstreamJitter = float(double(stats.upstreamJitter) / upstreamCount);
    stats.upstreamPacketLossRatio = float(double(stats.upstreamPacketLossRatio) / expected);
    if (downstreamCount > 0 || upstreamCount > 0) {
        stats.averageRoundTripTime
            = float(double(stats.averageRoundTripTime) / (double(downstreamCount) + upstreamCount));
    }
}

// A failed run gets the destination, the channel count and the failure mark, but no figures.
// Otherwise non-finite values are left out, because JSON has no number for them.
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
    // Both ways the same statistic, a plain mean over the channels that received packets.
    double downstream = 0;
    int downstreamChannels = 0;
    double upstream = 0;
    int upstreamChannels = 0;
    for (const auto &channel : m_channels) {
        const double jitter = channel->interarrivalJitter();
        if (std::isfinite(jitter)) {
            downstream += jitter;
            ++downstreamChannels;
        }
        // A report that counts no packets has no jitter worth averaging in.
        if (channel->upstreamReceived() > 0 && std::isfinite(channel->upstreamJitter())) {
            upstream += channel->upstreamJitter();
            ++upstreamChannels;
        }
    }
    if (downstreamChannels > 0)
        json.insert(QStringLiteral("downstream_jitter_rfc3550"), downstream / downstreamChannels);
    if (upstreamChannels > 0)
        json.insert(QStringLiteral("upstream_jitter_rfc3550"), upstream / upstreamChannels);
    // Covers the packets of all channels together, including those whose send failed.
    const double lateness = m_sender->latenessPercentileMs(0.99);
    if (std::isfinite(lateness))
        json.insert(QStringLiteral("send_lateness_p99"), lateness);
    json.insert(
        QStringLiteral("downstream_packet_loss_ratio"), double(stats.downstreamPacketLossRatio));
    if (std::isfinite(stats.upstreamJitter))
        json.insert(QStringLiteral("upstream_jitter"), double(stats.upstreamJitter));
    if (std::isfinite(stats.averageRoundTripTime))
        json.insert(QStringLiteral("rtt_avg"), double(stats.averageRoundTripTime));
    json.insert(
        QStringLiteral("upstream_packet_loss_ratio"), double(stats.upstreamPacketLossRatio));
}

// The order decides: a busy server outranks everything, then any valid answer means no failure,
// even if the socket failed later. Without an answer the socket's own error is given, if there was
// one.
QString UdpStream::failure() const
{
    if (m_busy)
        return QLatin1String(RunFailure::SERVER_BUSY);
    if (m_answered)
        return QString();
    return m_socketFailure.isEmpty() ? QLatin1String(RunFailure::NO_ANSWER) : m_socketFailure;
}

// Works the figures out again from the channels, so it also prints for a failed run, where they
// may be NaN.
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
