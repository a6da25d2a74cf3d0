#pragma once

#include "bandwidthrequest.h"
#include "testbase.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonObject>
#include <QMap>
#include <QUuid>

class QSocketNotifier;
class QTimer;

// Throughput to and from a bandwidth server in three phases, each on a connection of its own:
// upstream only, downstream only, both at once. Per phase and direction it keeps the smallest
// and largest throughput over one-second windows and the total byte count. Works on
// non-blocking sockets watched by notifiers, so the event loop never waits on the network. What
// goes up counts once the server has acknowledged it: bytes still in this computer's socket
// buffer have not crossed the line. A phase the server did not accept writes no keys; a run
// without all the phases of its plan says why under "failure". A phase that reached the rate it
// asked for says so: the line may carry more than the test.
class Bandwidth : public TestBase
{
    Q_OBJECT
    Q_DISABLE_COPY(Bandwidth)

public:
    enum BandwidthPhase { Upstream = 0, Downstream = 1, Simultaneous = 2 };
    Q_ENUM(BandwidthPhase)

    struct PhaseResults
    {
        quint64 downstreamBytes = 0;
        quint32 downstreamMin = 0xffffffffu;
        quint32 downstreamMax = 0;
        quint64 upstreamBytes = 0;
        quint32 upstreamMin = 0xffffffffu;
        quint32 upstreamMax = 0;
    };

    static constexpr unsigned ALL_PHASES
        = (1u << Upstream) | (1u << Downstream) | (1u << Simultaneous);
    // The seconds a phase asks for unless the plan says otherwise; the server's answer decides
    // the phase's real length.
    static constexpr int BANDWIDTH_PHASE_SECONDS = 30;
    static constexpr int BANDWIDTH_MAX_PHASE_SECONDS = 3600;
    // What the overall time limit allows each phase beyond its seconds.
    static constexpr int BANDWIDTH_PHASE_MARGIN_MS = 5000;

    // What a run does beyond its request. The agent's runs keep the default: all three phases
    // of the service's length, no rate lines.
    struct Plan
    {
        // One bit per phase (1 << BandwidthPhase): the phases that run, in their order.
        unsigned phases = ALL_PHASES;
        // The seconds each phase asks for, 1 .. BANDWIDTH_MAX_PHASE_SECONDS.
        int phaseSeconds = BANDWIDTH_PHASE_SECONDS;
        // While a phase runs, a progress line of its rates every so many milliseconds; 0: none.
        int intervalMs = 0;
    };
    // The plan of the runs this process creates from now on: a person running one test from the
    // command line may ask for less or for rate lines (pelm-probe); the agent never sets it. On
    // the main thread.
    static void setPlan(const Plan &plan);
    // The overall time limit the current plan's phases need.
    static int plannedTimeLimitMs();

    static constexpr int BANDWIDTH_MIN_RATE = 1000000;
    // What a run asks for unless its request's parameters ask for more.
    static constexpr int BANDWIDTH_NOMINAL_RATE = 100000000;
    // The most a run may ask for: what the test server grants one connection.
    static constexpr int BANDWIDTH_MAX_RATE = 1000000000;
    // The limit of the default plan: three phases and their margins.
    static constexpr int BANDWIDTH_TIME_LIMIT_MS
        = 3 * (BANDWIDTH_PHASE_SECONDS * 1000 + BANDWIDTH_PHASE_MARGIN_MS);
    static constexpr quint16 BANDWIDTH_PORT = 5970;
    // A phase whose best one-second window came this close to the rate it was granted reached
    // the test's ceiling rather than the line's.
    static constexpr double BANDWIDTH_CEILING_SHARE = 0.95;

    // The rate a request's parameters ask for, in bits per second: "nominal_rate" in Mbit/s,
    // BANDWIDTH_NOMINAL_RATE without it.
    static int rateOf(const QJsonObject &parameters);

    // rate: bits per second, clamped to BANDWIDTH_MIN_RATE .. BANDWIDTH_MAX_RATE. The run follows
    // the plan set when it is created. The time limit is what that plan needs and the server's
    // port the service's, unless a test needs others.
    Bandwidth(QUuid testCode, const QHostAddress &destination, int rate, QObject *parent = nullptr,
        int timeLimitMs = plannedTimeLimitMs(), quint16 port = BANDWIDTH_PORT);
    ~Bandwidth() override;

    bool run();
    void kill() override;
    QUuid testCode() const override;
    void writeJson(QJsonObject &json) const;
    void updateDownstreamResults(float seconds);
    void updateUpstreamResults(float seconds);

signals:
    void testFinished(QUuid testCode, QJsonObject data, bool success);

public slots:
    void runPhase(Bandwidth::BandwidthPhase phase);
    void connectToTestServer();
    void handleConnected(int fd);
    void handleControlData(int fd);
    void handleBandwidthData(int fd);
    void sendDataChunk();
    void handlePhaseFinished();
    void handleBandwidthFinished(bool success = true);
    void handleBandwidthTimeout();

private:
    void acceptPhase();
    // A progress line of the current phase's rates since the last one.
    void reportInterval();
    // Moves what the server has acknowledged since the last look into the upstream counts.
    void countAcknowledged();
    bool sending() const { return m_phase == Upstream || m_phase == Simultaneous; }
    bool ceilingReached(BandwidthPhase phase, bool upstream) const;
    void stopRun();
    void closeSocket();
    // Ends the run because the server was not reached as it must be; the first cause counts.
    void failRun(const QString &cause);
    bool accepted(BandwidthPhase phase) const { return m_acceptedPhases & (1u << phase); }
    QString failure() const;
    // The plan's next phase after `phase`, or -1 when it was the last.
    int nextPhase(int phase) const;

    QUuid m_testCode;
    QHostAddress m_destination;
    quint16 m_port;
    int m_rate;
    Plan m_plan;
    QTimer *m_overallTimer;
    BandwidthPhase m_phase = Upstream;
    QSocketNotifier *m_writeNotifier = nullptr;
    QSocketNotifier *m_readNotifier = nullptr;
    QTimer *m_sendTimer;
    QTimer *m_phaseTimer;
    // The plan's rate lines: the current interval began at m_intervalStartMs of the phase's
    // clock, with the phase's byte counts as they were then.
    QTimer *m_intervalTimer;
    QElapsedTimer m_phaseClock;
    qint64 m_intervalStartMs = 0;
    quint64 m_intervalUpstreamBytes = 0;
    quint64 m_intervalDownstreamBytes = 0;
    QElapsedTimer m_upstreamSampleClock;
    quint64 m_upstreamWindowBytes = 0;
    QElapsedTimer m_downstreamSampleClock;
    quint64 m_downstreamWindowBytes = 0;
    QMap<int, PhaseResults> m_results;
    // The rates the server granted each phase, bits per second; where it names none, the asked.
    quint32 m_grantedUpstream[3] = {};
    quint32 m_grantedDownstream[3] = {};
    // The current phase's bytes handed to the socket, and those of them acknowledged so far.
    quint64 m_written = 0;
    quint64 m_acknowledged = 0;
    // The current connection's descriptor, -1 when there is none.
    int m_socket = -1;
    // The server's answer of the current phase, as far as it has arrived.
    uchar m_answer[BandwidthRequest::BANDWIDTH_MESSAGE_SIZE] = {};
    int m_answerBytes = 0;
    // One bit per phase the server accepted: only those ran.
    unsigned m_acceptedPhases = 0;
    // Why the connection of the phase that did not run failed, empty while none did.
    QString m_cause;
};
