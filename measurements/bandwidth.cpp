/*
 * Measures throughput by running the planned phases one after another on the event loop, with
 * notifiers and timers calling back in instead of blocking calls. run() posts
 * connectToTestServer(); writability leads to handleConnected(), which sends the request, and
 * handleControlData() gathers the answer until acceptPhase() turns the same connection over to
 * bulk data. From then on sendDataChunk() and handleBandwidthData() fill the entry of m_results
 * for m_phase until handlePhaseFinished() closes the socket and starts the next phase. Failures,
 * the overall limit and the last phase all end in handleBandwidthFinished(), which reports once;
 * kill() ends the run without results.
 */
#include "bandwidth.h"

#include "netutils.h"
#include "runfailure.h"

#include <QDebug>
#include <QJsonValue>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr int BANDWIDTH_SEND_BUFFER = 250000;
constexpr int BANDWIDTH_SEND_INTERVAL_MS = 20;
// At the nominal rate a tick's quota is 250000 bytes, and 100 writes of 2500 bytes make exactly
// that.
constexpr int BANDWIDTH_PIECE_SIZE = 2500;
// Above the nominal rate the pieces grow so that a tick stays at this many writes.
constexpr int BANDWIDTH_PIECES_PER_TICK = 100;
constexpr int BANDWIDTH_SAMPLE_MS = 1000;
constexpr size_t BANDWIDTH_RECEIVE_SIZE = 250000;
// The value the minima in PhaseResults start from: the first full window replaces it through
// std::min, and megabits() turns one that is still there into 0.
constexpr quint32 BANDWIDTH_UNSAMPLED = 0xffffffffu;
// A phase's last interval shorter than this share of the others is too short to report a rate.
constexpr int BANDWIDTH_TAIL_SHARE = 10;

// Each run copies this when it is constructed, so setPlan() changes later runs and not one already
// under way.
Bandwidth::Plan s_plan;

// A server that goes away while the agent writes must not end the agent by SIGPIPE.
#if defined(Q_OS_MACOS)
constexpr int BANDWIDTH_SEND_FLAGS = 0; // SO_NOSIGPIPE is set on the socket instead
#else
constexpr int BANDWIDTH_SEND_FLAGS = MSG_NOSIGNAL;
#endif

// These errors mean only that nothing could be read right now; the notifier stays enabled and
// calls again.
bool isTransientError(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

double megabits(quint32 bytesPerSecond)
{
    if (bytesPerSecond == BANDWIDTH_UNSAMPLED)
        return 0;
    // The product is taken in 32 bits, which holds up to 536870911 bytes per second;
    // BANDWIDTH_MAX_RATE is 125000000. For example, 12500000 bytes per second give 100.0.
    return quint32(bytesPerSecond * 8u) / 1000000.0;
}

double averageMegabits(quint64 bytes, int seconds)
{
    // The seconds come from the server's answer and may be 0, which must not become a division by
    // zero. Otherwise 375000000 bytes over 30 s give 100.0.
    if (seconds <= 0)
        return 0;
    return double(bytes * 8) / 1000000.0 / seconds;
}

double intervalMegabits(quint64 bytes, qint64 milliseconds)
{
    // Bits per millisecond divided by 1000 are Mbit/s: 2500000 bytes in 200 ms give 100.0. The
    // caller must rule out a span of 0.
    return double(bytes * 8) / 1000.0 / double(milliseconds);
}

double tickQuota(int rate)
{
    // Bytes to offer per tick: 100000000 bit/s are 12500000 bytes per second, so 250000 in 20 ms.
    return double(rate / 8) * (BANDWIDTH_SEND_INTERVAL_MS / 1000.0);
}

int pieceSize(int rate)
{
    const int grown = int(tickQuota(rate) / BANDWIDTH_PIECES_PER_TICK);
    // At 1 Gbit/s the quota of 2500000 bytes gives pieces of 25000; at 50 Mbit/s the computed 1250
    // is raised to 2500, and the tick makes fewer writes instead. The upper bound is the size of
    // the filler in sendDataChunk(), which a piece must not exceed.
    return std::clamp(grown, BANDWIDTH_PIECE_SIZE, BANDWIDTH_SEND_BUFFER);
}

} // namespace

// Only sets the timers up; nothing runs before run(). The timers are children of this object and
// go with it.
Bandwidth::Bandwidth(QUuid testCode, const QHostAddress &destination, int rate, QObject *parent,
    int timeLimitMs, quint16 port)
    : TestBase(parent)
    , m_testCode(testCode)
    , m_destination(destination)
    , m_port(port)
    , m_rate(std::clamp(rate, BANDWIDTH_MIN_RATE, BANDWIDTH_MAX_RATE))
    , m_plan(s_plan)
    , m_overallTimer(new QTimer(this))
    , m_sendTimer(new QTimer(this))
    , m_phaseTimer(new QTimer(this))
    , m_intervalTimer(new QTimer(this))
{
    m_overallTimer->setObjectName(QStringLiteral("bandwidthTimeLimit"));
    m_overallTimer->setSingleShot(true);
    m_overallTimer->setTimerType(Qt::PreciseTimer);
    m_overallTimer->setInterval(timeLimitMs);
    connect(m_overallTimer, &QTimer::timeout, this, &Bandwidth::handleBandwidthTimeout);

    m_sendTimer->setObjectName(QStringLiteral("bandwidthSendTimer"));
    m_sendTimer->setTimerType(Qt::PreciseTimer);
    m_sendTimer->setInterval(BANDWIDTH_SEND_INTERVAL_MS);
    connect(m_sendTimer, &QTimer::timeout, this, &Bandwidth::sendDataChunk);

    // Has no interval yet: acceptPhase() sets it from the server's answer.
    m_phaseTimer->setObjectName(QStringLiteral("bandwidthPhaseTimer"));
    m_phaseTimer->setSingleShot(true);
    m_phaseTimer->setTimerType(Qt::PreciseTimer);
    connect(m_phaseTimer, &QTimer::timeout, this, &Bandwidth::handlePhaseFinished);

    m_intervalTimer->setObjectName(QStringLiteral("bandwidthIntervalTimer"));
    m_intervalTimer->setTimerType(Qt::PreciseTimer);
    m_intervalTimer->setInterval(m_plan.intervalMs);
    connect(m_intervalTimer, &QTimer::timeout, this, &Bandwidth::reportInterval);
}

Bandwidth::~Bandwidth()
{
    closeSocket();
}

bool Bandwidth::run()
{
    // Started before the first connection, so the time spent connecting and waiting for answers
    // counts against the limit too.
    m_overallTimer->start();
    // Cannot be -1 here: setPlan() never leaves the plan without a phase.
    m_phase = BandwidthPhase(nextPhase(-1));
    m_upstreamWindowBytes = 0;
    m_downstreamWindowBytes = 0;
    // Posted: a connection that fails at once finishes the test, and that must not happen
    // while the launcher is still inside run().
    QMetaObject::invokeMethod(this, "connectToTestServer", Qt::QueuedConnection);
    return true;
}

void Bandwidth::setPlan(const Plan &plan)
{
    // Unknown bits are dropped, and a mask with no known bit left means all phases: 8 becomes 7,
    // 10 becomes 2.
    s_plan.phases = (plan.phases & ALL_PHASES) != 0 ? plan.phases & ALL_PHASES : ALL_PHASES;
    s_plan.phaseSeconds = std::clamp(plan.phaseSeconds, 1, BANDWIDTH_MAX_PHASE_SECONDS);
    s_plan.intervalMs = std::max(plan.intervalMs, 0);
}

int Bandwidth::plannedTimeLimitMs()
{
    int phases = 0;
    for (unsigned bits = s_plan.phases; bits != 0; bits >>= 1)
        phases += int(bits & 1u);
    // The default plan gives 3 * (30000 + 5000) = 105000 ms.
    return phases * (s_plan.phaseSeconds * 1000 + BANDWIDTH_PHASE_MARGIN_MS);
}

// Walks the bits upward from the one after the given phase, so -1 asks for the first. With a plan
// of 5 the calls return 0, then 2, then -1.
int Bandwidth::nextPhase(int phase) const
{
    for (int next = phase + 1; next <= Simultaneous; ++next) {
        if (m_plan.phases & (1u << next))
            return next;
    }
    return -1;
}

int Bandwidth::rateOf(const QJsonObject &parameters)
{
    // A missing or non-numeric value reads as 0 and so falls back to the nominal rate. A value of
    // 250 gives 250000000; 0.5 gives 500000, which the constructor raises to BANDWIDTH_MIN_RATE.
    const double megabits = parameters.value(QStringLiteral("nominal_rate")).toDouble(0);
    if (!std::isfinite(megabits) || megabits <= 0)
        return BANDWIDTH_NOMINAL_RATE;
    // Clamped here already: the product may exceed an int.
    return int(std::min(megabits * 1000000.0, double(BANDWIDTH_MAX_RATE)));
}

void Bandwidth::runPhase(Bandwidth::BandwidthPhase phase)
{
    m_phase = phase;
    // Bytes of an unfinished window belong to the phase before and must not enter the first sample
    // of this one.
    m_upstreamWindowBytes = 0;
    m_downstreamWindowBytes = 0;
    connectToTestServer();
}

void Bandwidth::kill()
{
    // endRun() guards this path and handleBandwidthFinished() alike, so that a run which has
    // already ended does not emit testFinished a second time.
    if (deliverPendingReport() || !endRun())
        return;
    stopRun();
    emit testFinished(m_testCode, QJsonObject(), false);
    qDebug("Test Finished");
}

QUuid Bandwidth::testCode() const
{
    return m_testCode;
}

void Bandwidth::connectToTestServer()
{
    // The call posted by run() may arrive after kill() has ended the run.
    if (hasEnded())
        return;
    static const char *const names[] = {"upstream", "downstream", "simultaneous"};
    reportProgress(QStringLiteral("%1 phase").arg(QLatin1String(names[m_phase])));
    // These three count within one connection. A value left from the last socket would spoil the
    // reading of the next answer and the count of acknowledged bytes.
    m_answerBytes = 0;
    m_written = 0;
    m_acknowledged = 0;

    NetUtils::TcpTarget target;
    QString error;
    const int fd = NetUtils::openNonBlockingTcp(m_destination, m_port, &target, &error);
    if (fd < 0) {
        qDebug("%s", qPrintable(error));
        failRun(QLatin1String(RunFailure::UNREACHABLE));
        return;
    }
    // Above the nominal rate a tick's data and what is on the way outgrow the fixed buffer; the
    // system's own sizing grows with the connection.
    const int sendBuffer = BANDWIDTH_SEND_BUFFER;
    if (m_rate <= BANDWIDTH_NOMINAL_RATE
        && setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer) < 0)
        qDebug("setsockopt: %s", strerror(errno));
    // Stored before connecting, so that closeSocket() also closes the descriptor when the attempt
    // fails.
    m_socket = fd;

    // The notifiers of the phase before were disabled by closeSocket(); as children of this object
    // they live until it is destroyed.
    m_readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &Bandwidth::handleControlData);
    m_readNotifier->setEnabled(true);
    m_writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &Bandwidth::handleConnected);
    m_writeNotifier->setEnabled(true);

    // On a non-blocking socket EINPROGRESS is the normal result. The outcome, good or bad, shows
    // when the socket turns writable and handleConnected() runs.
    if (::connect(fd, target.sockAddress(), target.length) < 0 && errno != EINPROGRESS
        && errno != EAGAIN) {
        const int error = errno;
        qDebug("connect: %s", strerror(error));
        failRun(RunFailure::ofErrno(error));
    }
}

void Bandwidth::handleConnected(int fd)
{
    // A connected socket is writable nearly all the time, so an enabled notifier would keep waking
    // the event loop. Later writes are paced by m_sendTimer instead.
    m_writeNotifier->setEnabled(false);
    int error = 0;
    socklen_t length = sizeof error;
    // The result of the asynchronous connect is held by the socket, not by errno; errno counts
    // only if this query itself fails.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
        error = errno;
    if (error != 0) {
        qDebug().noquote() << "Connection to" << m_destination.toString() << "failed. (" << error
                           << ")";
        failRun(RunFailure::ofErrno(error));
        return;
    }

    const bool receiving = m_phase == Downstream || m_phase == Simultaneous;
    // A direction the phase does not use asks for rate 0. Upstream at the nominal rate with the
    // default plan asks for 100000000 up, 0 down and 30 seconds.
    const QByteArray request = BandwidthRequest::encode(
        {BandwidthRequest::Message::Request, sending() ? quint32(m_rate) : 0,
            receiving ? quint32(m_rate) : 0, quint32(m_plan.phaseSeconds)});
    if (send(fd, request.constData(), size_t(request.size()), BANDWIDTH_SEND_FLAGS) < 0) {
        const int error = errno;
        qDebug("write: %s", strerror(error));
        failRun(RunFailure::ofErrno(error));
    }
}

void Bandwidth::handleControlData(int fd)
{
    // Only the answer's own bytes are taken here; what follows it is bulk data for
    // handleBandwidthData. Taking the answer as it comes, rather than waiting until all of it
    // sits in the socket, is what lets the end of the stream show: a server that closes before
    // answering in full leaves a socket that stays readable, and the test ends at once instead
    // of being woken for it until the overall limit.
    const ssize_t count
        = recv(fd, m_answer + m_answerBytes, sizeof m_answer - size_t(m_answerBytes), 0);
    if (count < 0) {
        const int error = errno;
        if (isTransientError(error))
            return;
        qDebug("recv: %s", strerror(error));
        failRun(RunFailure::ofErrno(error));
        return;
    }
    if (count == 0) {
        qDebug("Server closed the connection before answering.");
        failRun(QLatin1String(RunFailure::NO_ANSWER));
        return;
    }
    m_answerBytes += int(count);
    // The answer may come in several pieces; m_answerBytes keeps the place for the next call.
    if (m_answerBytes < BandwidthRequest::BANDWIDTH_MESSAGE_SIZE)
        return;
    // Any complete answer other than an acceptance counts as a refusal and ends the whole run, not
    // just this phase.
    if (BandwidthRequest::decode(m_answer).kind != BandwidthRequest::Message::Acceptance) {
        qDebug("Server rejected bandwidth request.");
        failRun(QLatin1String(RunFailure::SERVER_BUSY));
        return;
    }
    acceptPhase();
}

void Bandwidth::acceptPhase()
{
    // The old handler has to go: m_answer is full now, so its next recv() would ask for 0 bytes,
    // return 0 and be taken for a closed connection.
    disconnect(m_readNotifier, &QSocketNotifier::activated, this, &Bandwidth::handleControlData);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &Bandwidth::handleBandwidthData);

    const BandwidthRequest::Message answer = BandwidthRequest::decode(m_answer);
    const qint64 phaseMs = qint64(answer.seconds) * 1000;
    m_acceptedPhases |= 1u << m_phase;
    // The seconds are the server's and may not fit an int once in milliseconds: 3000000 s would be
    // 3000000000 ms and is cut to INT_MAX. writeJson() later reads this interval back as the
    // duration for the averages.
    m_phaseTimer->setInterval(int(std::min<qint64>(phaseMs, INT_MAX)));
    m_phaseTimer->start();
    // A server grants at most what was asked; one that names more or no rate grants the asked.
    const auto granted = [this](quint32 rate) {
        // With 100000000 asked, an answer of 50000000 is kept, while 0 or 200000000 becomes
        // 100000000.
        return rate > 0 && rate < quint32(m_rate) ? rate : quint32(m_rate);
    };
    m_grantedUpstream[m_phase] = granted(answer.upstreamRate);
    m_grantedDownstream[m_phase] = granted(answer.downstreamRate);
    // Tests the answer itself, because the stored grant turns 0 into the asked rate and no longer
    // shows that nothing is to be sent.
    if (answer.upstreamRate != 0)
        m_sendTimer->start();
    m_downstreamSampleClock.start();
    m_upstreamSampleClock.start();
    m_phaseClock.start();
    m_intervalStartMs = 0;
    m_intervalUpstreamBytes = 0;
    m_intervalDownstreamBytes = 0;
    if (m_plan.intervalMs > 0)
        m_intervalTimer->start();
}

void Bandwidth::reportInterval()
{
    // Brings the upstream count up to date first, so that bytes acknowledged since the last tick
    // fall into this interval.
    countAcknowledged();
    const qint64 now = m_phaseClock.elapsed();
    const qint64 span = now - m_intervalStartMs;
    if (span <= 0)
        return;
    // value() yields zeros for a phase that has no entry yet and, unlike operator[], does not
    // create one.
    const PhaseResults results = m_results.value(m_phase);
    const QString up
        = QStringLiteral("%1 Mbit/s up")
              .arg(intervalMegabits(results.upstreamBytes - m_intervalUpstreamBytes, span), 0, 'f',
                  2);
    const QString down
        = QStringLiteral("%1 Mbit/s down")
              .arg(intervalMegabits(results.downstreamBytes - m_intervalDownstreamBytes, span), 0,
                  'f', 2);
    const QString rates = m_phase == Upstream ? up
        : m_phase == Downstream               ? down
                                              : QStringLiteral("%1, %2").arg(up, down);
    reportProgress(QStringLiteral("%1-%2 s: %3")
                       .arg(m_intervalStartMs / 1000.0, 0, 'f', 2)
                       .arg(now / 1000.0, 0, 'f', 2)
                       .arg(rates));
    // The next interval starts at the measured time rather than the timer's nominal one, so a late
    // timer does not distort the rates.
    m_intervalStartMs = now;
    m_intervalUpstreamBytes = results.upstreamBytes;
    m_intervalDownstreamBytes = results.downstreamBytes;
}

void Bandwidth::sendDataChunk()
{
    static const std::vector<char> filler(
        BANDWIDTH_SEND_BUFFER, BandwidthRequest::BANDWIDTH_FILLER);

    const int rate = int(m_grantedUpstream[m_phase]);
    const int piece = pieceSize(rate);
    // Rounded up so that a tick offers at least its quota: at 1500000 bit/s the quota is 3750
    // bytes, which makes two pieces of 2500.
    const int pieces = int(std::ceil(tickQuota(rate) / piece));
    for (int i = 0; i < pieces; ++i) {
        const ssize_t written = send(m_socket, filler.data(), size_t(piece), BANDWIDTH_SEND_FLAGS);
        // A full socket buffer ends the tick early. What was not written is not made up for in
        // later ticks.
        if (written <= 0)
            break;
        m_written += quint64(written);
    }
    countAcknowledged();

    if (m_upstreamSampleClock.elapsed() >= BANDWIDTH_SAMPLE_MS) {
        // Divides by the time really elapsed, since a window closes at the first tick after a full
        // second. A window the phase cuts short is never sampled and so cannot lower the minimum.
        updateUpstreamResults(m_upstreamSampleClock.elapsed() / 1000.0f);
        m_upstreamWindowBytes = 0;
        m_upstreamSampleClock.restart();
    }
}

void Bandwidth::countAcknowledged()
{
    // Needs the open socket, so callers that end a phase or the run must call this before
    // closeSocket().
    if (m_socket < 0 || !sending() || m_written == 0)
        return;
    // With 10000 bytes written and 4000 not yet acknowledged, 6000 have arrived; if 5000 were
    // counted before, 1000 are added. The min keeps the unsigned difference from wrapping.
    const quint64 acknowledged
        = m_written - std::min(m_written, NetUtils::unacknowledgedBytes(m_socket));
    // Counts only move forward. Returning here also keeps operator[] below from creating an entry
    // for a phase that has moved no bytes.
    if (acknowledged <= m_acknowledged)
        return;
    m_results[m_phase].upstreamBytes += acknowledged - m_acknowledged;
    m_upstreamWindowBytes += acknowledged - m_acknowledged;
    m_acknowledged = acknowledged;
}

void Bandwidth::handleBandwidthData(int fd)
{
    char buffer[BANDWIDTH_RECEIVE_SIZE];
    // One read per wakeup is enough: while data remains the notifier fires again, and timers get
    // their turn in between.
    const ssize_t count = recv(fd, buffer, sizeof buffer, 0);
    if (count > 0) {
        m_results[m_phase].downstreamBytes += quint64(count);
        m_downstreamWindowBytes += quint64(count);
        if (m_downstreamSampleClock.elapsed() >= BANDWIDTH_SAMPLE_MS) {
            updateDownstreamResults(m_downstreamSampleClock.elapsed() / 1000.0f);
            m_downstreamWindowBytes = 0;
            m_downstreamSampleClock.restart();
        }
    } else if (count == 0) {
        // The server closing the connection ends the phase just as its timer would.
        handlePhaseFinished();
    }
}

void Bandwidth::updateUpstreamResults(float seconds)
{
    const auto results = m_results.find(m_phase);
    // No entry means no byte was counted in this phase, so there is nothing to sample.
    if (seconds <= 0 || results == m_results.end())
        return;
    // Kept in bytes per second; megabits() converts it when it is reported.
    const quint32 throughput = quint32(float(m_upstreamWindowBytes) / seconds);
    results->upstreamMin = std::min(results->upstreamMin, throughput);
    results->upstreamMax = std::max(results->upstreamMax, throughput);
}

void Bandwidth::updateDownstreamResults(float seconds)
{
    const auto results = m_results.find(m_phase);
    if (seconds <= 0 || results == m_results.end())
        return;
    const quint32 throughput = quint32(float(m_downstreamWindowBytes) / seconds);
    results->downstreamMin = std::min(results->downstreamMin, throughput);
    results->downstreamMax = std::max(results->downstreamMax, throughput);
}

void Bandwidth::handlePhaseFinished()
{
    if (hasEnded())
        return;
    // The server may close first. A timer left running would then cut into the next phase.
    // Stopping it keeps its interval, which writeJson() needs.
    m_phaseTimer->stop();
    m_sendTimer->stop();
    countAcknowledged();
    if (m_intervalTimer->isActive()) {
        m_intervalTimer->stop();
        // With intervals of 1000 ms, a rest of at least 100 ms still gets its line.
        if (m_phaseClock.elapsed() - m_intervalStartMs >= m_plan.intervalMs / BANDWIDTH_TAIL_SHARE)
            reportInterval();
    }
    // Only now, because both the last count and the last rate line query the socket.
    closeSocket();
    const auto results = m_results.constFind(m_phase);
    if (results != m_results.constEnd()) {
        reportProgress(QStringLiteral("phase done: up to %1 Mbit/s up, %2 Mbit/s down")
                           .arg(megabits(results->upstreamMax), 0, 'f', 1)
                           .arg(megabits(results->downstreamMax), 0, 'f', 1));
    }
    const int next = nextPhase(m_phase);
    if (next < 0) {
        handleBandwidthFinished(true);
        return;
    }
    // What an interrupted run still has to show: the phases done.
    QJsonObject done;
    writeJson(done);
    reportPartial(done);
    runPhase(BandwidthPhase(next));
}

void Bandwidth::handleBandwidthFinished(bool success)
{
    // Several events can lead here, such as a failure and the overall limit; only the first one
    // reports.
    if (!endRun())
        return;
    // Takes in the last acknowledged bytes while the socket is still open; stopRun() closes it.
    countAcknowledged();
    stopRun();
    QJsonObject json;
    if (success) {
        writeJson(json);
        if (json.contains(QLatin1String(RunFailure::KEY))) {
            qDebug().noquote() << "Bandwidth: not every phase ran:"
                               << json.value(QLatin1String(RunFailure::KEY)).toString();
        }
    }
    // The result is captured by value, because the local object is gone by the time the signal is
    // emitted.
    reportLater([this, json, success] { emit testFinished(m_testCode, json, success); });
    qDebug("Test Finished");
}

void Bandwidth::failRun(const QString &cause)
{
    if (m_cause.isEmpty())
        m_cause = cause;
    // Reported as a success all the same: the phases already measured are kept, and failure()
    // supplies the reason.
    handleBandwidthFinished(true);
}

QString Bandwidth::failure() const
{
    // Being accepted is what counts, not running to the end: a last phase cut off by the overall
    // limit still leaves the run without a failure.
    if (m_acceptedPhases == m_plan.phases)
        return QString();
    // A server at its limits said so, whatever ran before: the run is short for that reason.
    if (m_cause == QLatin1String(RunFailure::SERVER_BUSY))
        return m_cause;
    if (m_acceptedPhases != 0)
        return QLatin1String(RunFailure::PARTIAL);
    // A server that never took a phase and never said why kept silent until the limit.
    return m_cause.isEmpty() ? QLatin1String(RunFailure::NO_ANSWER) : m_cause;
}

bool Bandwidth::ceilingReached(BandwidthPhase phase, bool upstream) const
{
    const auto results = m_results.constFind(phase);
    if (results == m_results.constEnd())
        return false;
    const quint32 best = upstream ? results->upstreamMax : results->downstreamMax;
    const quint32 granted = upstream ? m_grantedUpstream[phase] : m_grantedDownstream[phase];
    // The best window is in bytes per second, the grant in bits: a grant of 100000000 is reached
    // from 11875000 bytes per second on.
    return double(best) * 8.0 >= BANDWIDTH_CEILING_SHARE * double(granted);
}

void Bandwidth::stopRun()
{
    m_overallTimer->stop();
    m_phaseTimer->stop();
    m_sendTimer->stop();
    m_intervalTimer->stop();
    closeSocket();
}

void Bandwidth::handleBandwidthTimeout()
{
    // The limit does not discard the run; whatever was measured so far is written out.
    handleBandwidthFinished(true);
}

void Bandwidth::closeSocket()
{
    // Disabled before the descriptor is closed, so that no notifier keeps watching a number the
    // system may hand out again.
    if (m_readNotifier)
        m_readNotifier->setEnabled(false);
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(false);
    if (m_socket >= 0) {
        ::close(m_socket);
        // Makes repeated calls harmless: the end of a phase, stopRun() and the destructor may all
        // come through here.
        m_socket = -1;
    }
}

// Also called between phases for the partial report, so it must cope with phases that have not run
// yet.
void Bandwidth::writeJson(QJsonObject &json) const
{
    json.insert(QStringLiteral("destination"), m_destination.toString());
    json.insert(QStringLiteral("phase_duration"), m_plan.phaseSeconds);
    json.insert(QStringLiteral("nominal_rate"), m_rate / 1000000.0);
    if (accepted(Upstream))
        json.insert(QStringLiteral("upload_ceiling_reached"), ceilingReached(Upstream, true));
    if (accepted(Downstream))
        json.insert(QStringLiteral("download_ceiling_reached"), ceilingReached(Downstream, false));

    // Every phase is averaged over the duration of the last accepted answer.
    const int seconds = m_phaseTimer->interval() / 1000;
    // Twelve zeros from a server that never took a phase are no line's rate: a phase that did
    // not run has no keys.
    const auto insert = [&json, seconds](const QString &prefix, bool ran,
                            const PhaseResults *results, bool upstream) {
        const QString min = prefix + QLatin1String("_bandwidth_min");
        const QString max = prefix + QLatin1String("_bandwidth_max");
        const QString avg = prefix + QLatin1String("_bandwidth_avg");
        if (!ran)
            return;
        // The phase was accepted but moved no bytes in either direction: here zeros are a measured
        // result.
        if (!results) {
            json.insert(min, 0);
            json.insert(max, 0);
            json.insert(avg, 0);
        } else if (upstream) {
            // A phase shorter than one full window has no minimum yet, and megabits() writes that
            // as 0.
            json.insert(min, megabits(results->upstreamMin));
            json.insert(max, megabits(results->upstreamMax));
            json.insert(avg, averageMegabits(results->upstreamBytes, seconds));
        } else {
            json.insert(min, megabits(results->downstreamMin));
            json.insert(max, megabits(results->downstreamMax));
            json.insert(avg, averageMegabits(results->downstreamBytes, seconds));
        }
    };
    const auto phase = [this](BandwidthPhase phase) -> const PhaseResults * {
        const auto found = m_results.constFind(phase);
        return found == m_results.constEnd() ? nullptr : &found.value();
    };
    insert(QStringLiteral("up_upstream"), accepted(Upstream), phase(Upstream), true);
    insert(QStringLiteral("down_downstream"), accepted(Downstream), phase(Downstream), false);
    insert(
        QStringLiteral("simultaneous_upstream"), accepted(Simultaneous), phase(Simultaneous), true);
    // Both directions of this phase share one entry; the last argument picks the half to write.
    insert(QStringLiteral("simultaneous_downstream"), accepted(Simultaneous), phase(Simultaneous),
        false);
    // In a partial report between phases failure() is not empty either, since fewer phases have
    // been accepted than planned.
    RunFailure::mark(json, failure());
}
