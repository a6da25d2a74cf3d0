#include "loadedlatency.h"

#include "bandwidthrequest.h"
#include "netutils.h"
#include "runfailure.h"

#include <QDebug>
#include <QSocketNotifier>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

using BandwidthRequest::BANDWIDTH_MESSAGE_SIZE;
// The most a bandwidth server grants one connection, in each direction; it lowers a request
// for more to what it grants.
constexpr quint32 LOAD_REQUESTED_RATE = 1000000000;
// The service counts its phase from the request, the agent from the first answer; asking for a
// little more keeps the service's end from cutting the agent's phase short.
constexpr int LOAD_EXTRA_SECONDS = 2;
constexpr int LOAD_CHUNK = 64 * 1024;
// Per readiness event and connection: enough to keep a fast line full, little enough that the
// probes' echoes are never kept waiting behind the load's own writes and reads.
constexpr int LOAD_CHUNKS_PER_EVENT = 16;
constexpr int LOAD_MARGIN_MS = 5000;
// A service that closes a connection before it answers is counting the previous phase's
// connections still (it allows only a few per source address, and their resets may reach it
// after the new connections); a little later it takes them.
constexpr int LOAD_RETRY_MS = 200;

#if defined(Q_OS_MACOS)
constexpr int LOAD_SEND_FLAGS = 0; // SO_NOSIGPIPE is set on the socket instead
#else
constexpr int LOAD_SEND_FLAGS = MSG_NOSIGNAL;
#endif

bool isTransientError(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// What fills a customer's router queue is loss-based TCP from the other devices; a delay-based
// default (BBR keeps queues short) would measure this machine's settings instead of the line.
// CUBIC where the system lets this process choose it, else Reno, which every Linux allows.
void chooseLossBasedCongestionControl(int fd)
{
#if defined(TCP_CONGESTION)
    for (const char *name : {"cubic", "reno"}) {
        if (setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, socklen_t(std::strlen(name))) == 0)
            return;
    }
    qDebug("setsockopt TCP_CONGESTION: %s", strerror(errno));
#else
    Q_UNUSED(fd)
#endif
}

// To the µs for times in ms, to the kbit/s for rates in Mbit/s.
double thousandths(double value)
{
    return std::round(value * 1000.0) / 1000.0;
}

} // namespace

struct LoadedLatency::LoadConnection
{
    enum State { Connecting, Requested, Loading };

    int fd = -1;
    State state = Connecting;
    QSocketNotifier *readNotifier = nullptr;
    QSocketNotifier *writeNotifier = nullptr;
    uchar answer[BANDWIDTH_MESSAGE_SIZE] = {};
    int answerBytes = 0;
    // The service answered, and not with an acceptance.
    bool rejected = false;
    // Sent (upload) or received (download) since the service accepted the connection.
    quint64 bytes = 0;
};

int LoadedLatencyDurations::timeLimitMs() const
{
    return idleMs + uploadMs + downloadMs + 2 * acceptWaitMs + finalWaitMs + LOAD_MARGIN_MS;
}

LoadedLatency::LoadedLatency(QUuid testCode, const QHostAddress &destination, quint16 identifier,
    QObject *parent, const Durations &durations, quint16 echoPort, quint16 bandwidthPort,
    int connections)
    : TestBase(parent)
    , m_testCode(testCode)
    , m_destination(destination)
    , m_identifier(identifier)
    , m_durations(durations)
    , m_echoPort(echoPort)
    , m_bandwidthPort(bandwidthPort)
    , m_connectionCount(std::max(1, connections))
    , m_probeTimer(new QTimer(this))
    , m_phaseTimer(new QTimer(this))
    , m_acceptTimer(new QTimer(this))
    , m_retryTimer(new QTimer(this))
    , m_finalTimer(new QTimer(this))
    , m_timeLimitTimer(new QTimer(this))
{
    m_probeTimer->setObjectName(QStringLiteral("loadedLatencyProbeTimer"));
    m_probeTimer->setTimerType(Qt::PreciseTimer);
    m_probeTimer->setInterval(m_durations.probeIntervalMs);
    connect(m_probeTimer, &QTimer::timeout, this, &LoadedLatency::sendProbe);

    const auto singleShot = [](QTimer *timer, const char *name) {
        timer->setObjectName(QLatin1String(name));
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
    };
    singleShot(m_phaseTimer, "loadedLatencyPhaseTimer");
    connect(m_phaseTimer, &QTimer::timeout, this, &LoadedLatency::handlePhaseTimeout);
    singleShot(m_acceptTimer, "loadedLatencyAcceptTimer");
    m_acceptTimer->setInterval(m_durations.acceptWaitMs);
    connect(m_acceptTimer, &QTimer::timeout, this, &LoadedLatency::handleAcceptTimeout);
    singleShot(m_retryTimer, "loadedLatencyRetryTimer");
    m_retryTimer->setInterval(LOAD_RETRY_MS);
    connect(m_retryTimer, &QTimer::timeout, this, &LoadedLatency::handleRetryTimeout);
    singleShot(m_finalTimer, "loadedLatencyFinalTimer");
    m_finalTimer->setInterval(m_durations.finalWaitMs);
    connect(m_finalTimer, &QTimer::timeout, this, &LoadedLatency::handleLoadedLatencyFinished);
    singleShot(m_timeLimitTimer, "loadedLatencyTimeLimit");
    m_timeLimitTimer->setInterval(m_durations.timeLimitMs());
    connect(m_timeLimitTimer, &QTimer::timeout, this, &LoadedLatency::handleLoadedLatencyFinished);

    connect(&m_echoSocket, &QUdpSocket::connected, this, &LoadedLatency::handleEchoConnected);
    connect(&m_echoSocket, &QUdpSocket::readyRead, this, &LoadedLatency::handleEchoData);
    connect(&m_echoSocket, &QUdpSocket::errorOccurred, this, &LoadedLatency::handleEchoError);
}

LoadedLatency::~LoadedLatency()
{
    closeConnections();
}

bool LoadedLatency::run()
{
    m_timeLimitTimer->start();
    // Posted: nothing of the run, above all not its finish, may happen inside the launcher.
    QMetaObject::invokeMethod(this, "startTest", Qt::QueuedConnection);
    return true;
}

void LoadedLatency::kill()
{
    if (!endRun())
        return;
    m_probeTimer->stop();
    m_phaseTimer->stop();
    m_acceptTimer->stop();
    m_retryTimer->stop();
    m_finalTimer->stop();
    m_timeLimitTimer->stop();
    closeConnections();
    m_echoSocket.abort();
    emit testFinished(m_testCode, QJsonObject(), false);
}

QUuid LoadedLatency::testCode() const
{
    return m_testCode;
}

qint64 LoadedLatency::nowUs() const
{
    return m_clock.nsecsElapsed() / 1000;
}

void LoadedLatency::startTest()
{
    if (hasEnded())
        return;
    m_clock.start();
    m_echoSocket.connectToHost(m_destination, m_echoPort, QIODevice::ReadWrite);
}

void LoadedLatency::handleEchoConnected()
{
    if (hasEnded() || m_phase != NoPhase)
        return;
    m_phase = Idle;
    m_probeTimer->start();
    m_phaseTimer->start(m_durations.idleMs);
    reportProgress(QStringLiteral("idle line: probing for %1 s").arg(m_durations.idleMs / 1000.0));
}

void LoadedLatency::sendProbe()
{
    const int sequence = int(m_probes.size());
    char datagram[PROBE_SIZE];
    qToLittleEndian<quint16>(m_identifier, datagram);
    qToLittleEndian<qint32>(sequence, datagram + 2);
    // Once per run: an unreachable echo port fails every other probe for the whole run.
    if (m_echoSocket.write(datagram, PROBE_SIZE) != PROBE_SIZE && !m_echoErrorLogged) {
        m_echoErrorLogged = true;
        qDebug().nospace() << "Error: sending udp probe [" << m_identifier << ", " << sequence
                           << "] " << m_echoSocket.errorString() << " (later ones not logged)";
    }
    // Taken after the write, as the ping tests do, so that handing over is not counted.
    m_probes.push_back({m_phase, nowUs()});
}

void LoadedLatency::handleEchoData()
{
    // Twice the probe size: a longer answer arrives cut and is still seen to be wrong.
    char datagram[2 * PROBE_SIZE];
    while (m_echoSocket.hasPendingDatagrams()) {
        const qint64 size = m_echoSocket.readDatagram(datagram, sizeof datagram);
        const qint64 arrivedUs = nowUs();
        if (size < 0)
            return;
        if (size != PROBE_SIZE) {
            qDebug() << "Error: Wrong size datagram received.";
            continue;
        }
        if (qFromLittleEndian<quint16>(datagram) != m_identifier) {
            qDebug() << "Received wrong identifier";
            continue;
        }
        const qint32 sequence = qFromLittleEndian<qint32>(datagram + 2);
        if (sequence < 0 || sequence >= qint32(m_probes.size()))
            continue;
        // A duplicate keeps the first echo's time.
        Probe &probe = m_probes[size_t(sequence)];
        if (probe.rttUs < 0)
            probe.rttUs = arrivedUs - probe.sentUs;
    }
    if (m_finalTimer->isActive()
        && std::all_of(m_probes.cbegin(), m_probes.cend(),
            [](const Probe &probe) { return probe.rttUs >= 0; })) {
        m_finalTimer->stop();
        postFinish("handleLoadedLatencyFinished");
    }
}

void LoadedLatency::handleEchoError(QAbstractSocket::SocketError error)
{
    // An unreachable echo port costs probes, not the run: the load phases still tell what the
    // line carried, and the probes of every phase count as lost.
    qDebug().nospace() << "Socket Error " << error;
    if (error == QAbstractSocket::ConnectionRefusedError)
        m_echoRefused = true;
}

void LoadedLatency::noteLoadError(int error)
{
    if (RunFailure::ofErrno(error) == QLatin1String(RunFailure::REFUSED))
        m_loadRefused = true;
}

void LoadedLatency::handlePhaseTimeout()
{
    if (m_phase == Idle)
        startLoadedPhase(Upload);
    else if (m_phase == Upload || m_phase == Download)
        endLoadedPhase();
}

void LoadedLatency::startLoadedPhase(Phase phase)
{
    // Probes sent while the load is being set up belong to no phase.
    m_phase = NoPhase;
    m_loadedPhase = phase;
    m_acceptTimer->start();
    for (int i = 0; i < m_connectionCount && m_loadedPhase == phase; ++i)
        openConnection();
}

void LoadedLatency::openConnection()
{
    auto connection = std::make_unique<LoadConnection>();
    LoadConnection *c = connection.get();
    m_connections.push_back(std::move(connection));
    NetUtils::TcpTarget target;
    QString error;
    c->fd = NetUtils::openNonBlockingTcp(m_destination, m_bandwidthPort, &target, &error);
    if (c->fd < 0) {
        qDebug("%s", qPrintable(error));
        dropConnection(c);
        return;
    }
    chooseLossBasedCongestionControl(c->fd);

    c->readNotifier = new QSocketNotifier(c->fd, QSocketNotifier::Read, this);
    c->readNotifier->setEnabled(false);
    connect(
        c->readNotifier, &QSocketNotifier::activated, this, [this, c] { handleLoadReadable(c); });
    c->writeNotifier = new QSocketNotifier(c->fd, QSocketNotifier::Write, this);
    connect(c->writeNotifier, &QSocketNotifier::activated, this, [this, c] {
        if (c->state == LoadConnection::Connecting)
            handleLoadConnected(c);
        else
            handleLoadWritable(c);
    });

    if (::connect(c->fd, target.sockAddress(), target.length) < 0 && errno != EINPROGRESS
        && errno != EAGAIN) {
        const int error = errno;
        qDebug("connect: %s", strerror(error));
        noteLoadError(error);
        dropConnection(c);
    }
}

void LoadedLatency::handleLoadConnected(LoadConnection *c)
{
    c->writeNotifier->setEnabled(false);
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
        error = errno;
    if (error != 0) {
        qDebug().noquote() << "Connection to" << m_destination.toString() << "failed. (" << error
                           << ")";
        noteLoadError(error);
        dropConnection(c);
        return;
    }
    m_loadConnected = true;
    const int seconds
        = (m_loadedPhase == Upload ? m_durations.uploadMs : m_durations.downloadMs) / 1000
        + LOAD_EXTRA_SECONDS;
    // The service's sending sockets must fill the queue toward this computer as the agent's own
    // fill the one away from it.
    const QByteArray request = BandwidthRequest::encode(
        {BandwidthRequest::Message::Request, m_loadedPhase == Upload ? LOAD_REQUESTED_RATE : 0,
            m_loadedPhase == Download ? LOAD_REQUESTED_RATE : 0, quint32(seconds),
            m_loadedPhase == Download ? quint8(BandwidthRequest::LossBasedSender) : quint8(0)});
    // Made: from here on, an end without an answer is the service's doing.
    c->state = LoadConnection::Requested;
    if (send(c->fd, request.constData(), size_t(request.size()), LOAD_SEND_FLAGS)
        != qint64(request.size())) {
        qDebug("write: %s", strerror(errno));
        dropConnection(c);
        return;
    }
    c->readNotifier->setEnabled(true);
}

void LoadedLatency::handleLoadReadable(LoadConnection *c)
{
    static char sink[LOAD_CHUNK];
    for (int i = 0; i < LOAD_CHUNKS_PER_EVENT; ++i) {
        // The answer is taken alone; what follows it is load.
        const bool answering = c->state == LoadConnection::Requested;
        char *into = answering ? reinterpret_cast<char *>(c->answer) + c->answerBytes : sink;
        const size_t room
            = answering ? size_t(BANDWIDTH_MESSAGE_SIZE - c->answerBytes) : sizeof sink;
        const ssize_t count = recv(c->fd, into, room, 0);
        if (count < 0 && isTransientError(errno))
            return;
        if (count <= 0) {
            if (count < 0) {
                const int error = errno;
                qDebug("recv: %s", strerror(error));
                noteLoadError(error);
            }
            dropConnection(c);
            return;
        }
        if (!answering) {
            c->bytes += quint64(count);
            continue;
        }
        c->answerBytes += int(count);
        if (c->answerBytes < BANDWIDTH_MESSAGE_SIZE)
            continue;
        if (BandwidthRequest::decode(c->answer).kind != BandwidthRequest::Message::Acceptance) {
            c->rejected = true;
            m_loadRejected = true;
            qDebug("Server rejected bandwidth request.");
            refuseLoadedPhase();
            return;
        }
        acceptLoad(c);
    }
}

void LoadedLatency::acceptLoad(LoadConnection *c)
{
    c->state = LoadConnection::Loading;
    const BandwidthRequest::Message answer = BandwidthRequest::decode(c->answer);
    if (m_loadedPhase == Download && !(answer.options & BandwidthRequest::LossBasedSender))
        qDebug("Latency under load: the service sends on its own congestion control, which "
               "may keep the queue toward this computer short");
    if (m_phase == NoPhase) {
        m_acceptTimer->stop();
        m_phase = m_loadedPhase;
        m_loadedPhasesRun |= 1u << m_loadedPhase;
        m_phaseStartNs = m_clock.nsecsElapsed();
        // The service ends its load after the duration it granted; the phase is no longer.
        const qint64 grantedMs = qint64(answer.seconds) * 1000;
        const int durationMs = int(std::min<qint64>(
            m_loadedPhase == Upload ? m_durations.uploadMs : m_durations.downloadMs,
            grantedMs > 0 ? grantedMs : std::numeric_limits<int>::max()));
        m_phaseTimer->start(durationMs);
        reportProgress(QStringLiteral("%1: the line saturated for %2 s")
                           .arg(QLatin1String(m_loadedPhase == Upload ? "upload" : "download"))
                           .arg(durationMs / 1000.0));
    }
    if (m_loadedPhase == Upload)
        c->writeNotifier->setEnabled(true);
}

void LoadedLatency::handleLoadWritable(LoadConnection *c)
{
    static const QByteArray filler(LOAD_CHUNK, BandwidthRequest::BANDWIDTH_FILLER);
    for (int i = 0; i < LOAD_CHUNKS_PER_EVENT; ++i) {
        const ssize_t written = send(c->fd, filler.constData(), LOAD_CHUNK, LOAD_SEND_FLAGS);
        if (written < 0 && isTransientError(errno))
            return;
        if (written <= 0) {
            qDebug("write: %s", strerror(errno));
            dropConnection(c);
            return;
        }
        c->bytes += quint64(written);
    }
}

void LoadedLatency::dropConnection(LoadConnection *c)
{
    const Phase phase = m_loadedPhase;
    const auto found = std::find_if(m_connections.begin(), m_connections.end(),
        [c](const std::unique_ptr<LoadConnection> &held) { return held.get() == c; });
    if (found == m_connections.end())
        return;
    // Closed by the service after the connection was made, and without a word: worth another try.
    if (c->state == LoadConnection::Requested && !c->rejected && !m_closing && !hasEnded()
        && phase != NoPhase && !m_retryTimer->isActive())
        m_retryTimer->start();
    if (c->fd >= 0 && m_phase == phase && phase != NoPhase) {
        const quint64 pending = phase == Upload ? NetUtils::unacknowledgedBytes(c->fd) : 0;
        m_loadBytes[phase] += c->bytes - std::min(c->bytes, pending);
    }
    if (c->readNotifier) {
        c->readNotifier->setEnabled(false);
        c->readNotifier->deleteLater();
    }
    if (c->writeNotifier) {
        c->writeNotifier->setEnabled(false);
        c->writeNotifier->deleteLater();
    }
    if (c->fd >= 0) {
        // A reset rather than an orderly close: what still waits in the send buffer must not
        // go on loading the line into the next phase.
        const linger reset = {1, 0};
        setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(c->fd);
    }
    m_connections.erase(found);
    if (!m_connections.empty() || m_retryTimer->isActive() || phase == NoPhase || m_closing
        || hasEnded())
        return;

    // The last connection of the phase has gone.
    if (m_phase == phase)
        endLoadedPhase();
    else
        leaveOutLoadedPhase(QStringLiteral("was not accepted by"));
}

void LoadedLatency::handleRetryTimeout()
{
    const Phase phase = m_loadedPhase;
    for (int missing = m_connectionCount - int(m_connections.size());
         missing > 0 && m_loadedPhase == phase && phase != NoPhase && !hasEnded(); --missing)
        openConnection();
}

void LoadedLatency::refuseLoadedPhase()
{
    // Less load than asked for would show a line less loaded than it can be: a phase the
    // service does not carry in full is left out, probes and bytes alike.
    const Phase phase = m_loadedPhase;
    if (m_phase == phase && phase != NoPhase) {
        for (Probe &probe : m_probes) {
            if (probe.phase == phase)
                probe.phase = NoPhase;
        }
        m_loadedPhasesRun &= ~(1u << phase);
        m_phase = NoPhase;
    }
    if (phase != NoPhase) {
        m_loadBytes[phase] = 0;
        m_loadNs[phase] = 0;
    }
    m_phaseTimer->stop();
    leaveOutLoadedPhase(QStringLiteral("was refused in part or whole by"));
}

void LoadedLatency::handleAcceptTimeout()
{
    leaveOutLoadedPhase(QStringLiteral("had no answer from"));
}

void LoadedLatency::leaveOutLoadedPhase(const QString &why)
{
    const Phase phase = m_loadedPhase;
    const QString line = QStringLiteral("the %1 load %2 %3 - the phase is left out")
                             .arg(QLatin1String(phase == Upload ? "upload" : "download"), why,
                                 m_destination.toString());
    qDebug().noquote() << "Latency under load:" << line;
    reportProgress(line);
    m_acceptTimer->stop();
    closeConnections();
    startAfterLoadedPhase(phase);
}

void LoadedLatency::endLoadedPhase()
{
    const Phase phase = m_loadedPhase;
    m_phaseTimer->stop();
    if (phase != NoPhase && m_phase == phase)
        m_loadNs[phase] = m_clock.nsecsElapsed() - m_phaseStartNs;
    // Counts the bytes of the connections still open.
    closeConnections();
    startAfterLoadedPhase(phase);
}

void LoadedLatency::startAfterLoadedPhase(Phase phase)
{
    m_retryTimer->stop();
    m_phase = NoPhase;
    m_loadedPhase = NoPhase;
    if (phase == Upload)
        startLoadedPhase(Download);
    else
        startDraining();
}

void LoadedLatency::closeConnections()
{
    // Dropping the last connection of a phase moves the run on; closing them all must not.
    m_closing = true;
    while (!m_connections.empty())
        dropConnection(m_connections.back().get());
    m_closing = false;
}

void LoadedLatency::startDraining()
{
    m_phase = NoPhase;
    m_probeTimer->stop();
    m_finalTimer->start();
}

void LoadedLatency::handleLoadedLatencyFinished()
{
    if (hasEnded())
        return;
    // A time limit in the middle of a loaded phase: the phase counts as far as it came.
    if (m_loadedPhase != NoPhase && m_phase == m_loadedPhase)
        m_loadNs[m_phase] = m_clock.nsecsElapsed() - m_phaseStartNs;
    closeConnections();
    endRun();
    m_probeTimer->stop();
    m_phaseTimer->stop();
    m_acceptTimer->stop();
    m_retryTimer->stop();
    m_finalTimer->stop();
    m_timeLimitTimer->stop();
    if (m_echoSocket.isValid())
        m_echoSocket.close();

    QJsonObject json;
    writeJson(json);
    if (json.contains(QLatin1String(RunFailure::KEY))) {
        qWarning().noquote() << "Latency under load to" << m_destination.toString()
                             << ": the run is not whole:"
                             << json.value(QLatin1String(RunFailure::KEY)).toString();
    }
    const auto figure = [&json](const char *key) {
        const QJsonValue value = json.value(QLatin1String(key));
        return value.isUndefined() ? QStringLiteral("-") : QString::number(value.toDouble());
    };
    qDebug().noquote() << QStringLiteral("--- %1 latency under load ---\nidle median %2 ms, "
                                         "upload +%3 ms, download +%4 ms")
                              .arg(m_destination.toString(), figure("idle_rtt_median"),
                                  figure("upload_latency_increase"),
                                  figure("download_latency_increase"));
    emit testFinished(m_testCode, json, true);
}

LoadedLatency::PhaseSamples LoadedLatency::samples(Phase phase) const
{
    PhaseSamples samples;
    for (const Probe &probe : m_probes) {
        if (probe.phase == phase)
            samples.rttUs.append(probe.rttUs);
    }
    if (phase != Idle) {
        samples.loadBytes = m_loadBytes[phase];
        samples.loadNs = m_loadNs[phase];
    }
    return samples;
}

void LoadedLatency::writeJson(QJsonObject &json) const
{
    json.insert(QStringLiteral("destination"), m_destination.toString());
    json.insert(QStringLiteral("port"), m_echoPort);
    writePhases(json, samples(Idle), samples(Upload), samples(Download));
    RunFailure::mark(json, failure());
}

QString LoadedLatency::failure() const
{
    const bool uploaded = m_loadedPhasesRun & (1u << Upload);
    const bool downloaded = m_loadedPhasesRun & (1u << Download);
    const bool echoed = std::any_of(
        m_probes.cbegin(), m_probes.cend(), [](const Probe &probe) { return probe.rttUs >= 0; });
    if (uploaded && downloaded)
        return echoed ? QString() : QLatin1String(RunFailure::PARTIAL);
    // A phase is missing because the service was at its limits, whatever else ran.
    if (m_loadRejected)
        return QLatin1String(RunFailure::SERVER_BUSY);
    if (uploaded || downloaded)
        return QLatin1String(RunFailure::PARTIAL);
    if (m_loadRefused)
        return QLatin1String(RunFailure::REFUSED);
    if (m_loadConnected || echoed || m_echoRefused)
        return QLatin1String(RunFailure::NO_ANSWER);
    return QLatin1String(RunFailure::UNREACHABLE);
}

double LoadedLatency::percentile(QVector<double> samples, double fraction)
{
    if (samples.isEmpty())
        return std::numeric_limits<double>::quiet_NaN();
    std::sort(samples.begin(), samples.end());
    const double rank = double(samples.size() - 1) * std::clamp(fraction, 0.0, 1.0);
    const int below = int(std::floor(rank));
    const int above = std::min(below + 1, int(samples.size()) - 1);
    return samples.at(below) + (rank - below) * (samples.at(above) - samples.at(below));
}

void LoadedLatency::writePhases(QJsonObject &json, const PhaseSamples &idle,
    const PhaseSamples &upload, const PhaseSamples &download)
{
    double idleMedian = std::numeric_limits<double>::quiet_NaN();
    const auto write = [&json, &idleMedian](
                           const QString &name, const PhaseSamples &phase, bool loaded) {
        if (phase.rttUs.isEmpty())
            return;
        QVector<double> rttMs;
        for (qint64 rttUs : phase.rttUs) {
            if (rttUs >= 0)
                rttMs.append(double(rttUs) / 1000.0);
        }
        const double lost = double(phase.rttUs.size() - rttMs.size());
        json.insert(name + QLatin1String("_loss_ratio"), lost / double(phase.rttUs.size()));
        if (loaded) {
            const double seconds = double(phase.loadNs) / 1e9;
            json.insert(name + QLatin1String("_bandwidth_avg"),
                seconds > 0 ? thousandths(double(phase.loadBytes) * 8.0 / 1e6 / seconds) : 0.0);
            json.insert(name + QLatin1String("_phase_seconds"), thousandths(seconds));
        }
        if (rttMs.isEmpty())
            return;
        const double median = percentile(rttMs, 0.5);
        json.insert(name + QLatin1String("_rtt_median"), thousandths(median));
        json.insert(name + QLatin1String("_rtt_p90"), thousandths(percentile(rttMs, 0.9)));
        if (!loaded)
            idleMedian = median;
        else if (!std::isnan(idleMedian))
            json.insert(
                name + QLatin1String("_latency_increase"), thousandths(median - idleMedian));
    };
    write(QStringLiteral("idle"), idle, false);
    write(QStringLiteral("upload"), upload, true);
    write(QStringLiteral("download"), download, true);
}
