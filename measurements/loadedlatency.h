#pragma once

#include "testbase.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonObject>
#include <QUdpSocket>
#include <QUuid>
#include <QVector>

#include <memory>
#include <vector>

class QSocketNotifier;
class QTimer;

// How long each part of a latency-under-load run takes, in ms.
struct LoadedLatencyDurations
{
    int idleMs = 5000;
    int uploadMs = 10000;
    int downloadMs = 10000;
    int probeIntervalMs = 20;
    // How long a loaded phase waits for the service to accept its first connection.
    int acceptWaitMs = 5000;
    // After the last probe, how long its echo and those of its predecessors may take.
    int finalWaitMs = 1000;
    // All of the above, and a margin for a machine too busy to keep its timers.
    int timeLimitMs() const;
};

// Latency under load: the round trip of small UDP echo probes while the line is idle, while it
// is saturated upwards and while it is saturated downwards. The load comes from several TCP
// connections to the bandwidth service, each asking for the highest rate the service grants,
// with a loss-based congestion control on the agent's side, because that is what fills a
// router's queue on a customer's line (a delay-based sender would keep the queue short and hide
// it); the download asks the service for the same on its sending sockets. A phase whose load
// the service did not accept in full is left out of the result, and the result then says under
// "failure" why the run is not whole: the service was busy, no load phase ran, only one did, or
// no probe had an echo. Each loaded phase records how long it actually ran.
class LoadedLatency : public TestBase
{
    Q_OBJECT
    Q_DISABLE_COPY(LoadedLatency)

public:
    enum Phase { NoPhase = -1, Idle = 0, Upload = 1, Download = 2 };
    Q_ENUM(Phase)

    static constexpr quint16 ECHO_PORT = 5061;
    static constexpr quint16 BANDWIDTH_PORT = 5970;
    static constexpr int LOAD_CONNECTIONS = 4;
    static constexpr int PROBE_SIZE = 6;

    using Durations = LoadedLatencyDurations;

    // The probes of one phase: round trips in µs, -1 for a probe without an echo.
    struct PhaseSamples
    {
        QVector<qint64> rttUs;
        // Bytes the load carried, and over how long (0 for the idle phase).
        quint64 loadBytes = 0;
        qint64 loadNs = 0;
    };

    // identifier: written into every probe so that an echo of another run is never counted.
    LoadedLatency(QUuid testCode, const QHostAddress &destination, quint16 identifier,
        QObject *parent = nullptr, const Durations &durations = Durations(),
        quint16 echoPort = ECHO_PORT, quint16 bandwidthPort = BANDWIDTH_PORT,
        int connections = LOAD_CONNECTIONS);
    ~LoadedLatency() override;

    bool run();
    void kill() override;
    QUuid testCode() const override;
    void writeJson(QJsonObject &json) const;

    // The value below which the given fraction of the samples lies, interpolated linearly
    // between the two nearest ranks; NaN without samples.
    static double percentile(QVector<double> samples, double fraction);
    // The result keys of the three phases; a phase without samples writes none.
    static void writePhases(QJsonObject &json, const PhaseSamples &idle, const PhaseSamples &upload,
        const PhaseSamples &download);

signals:
    void testFinished(QUuid testCode, QJsonObject data, bool success);

protected slots:
    void startTest();
    void handleEchoConnected();
    void handleEchoData();
    void handleEchoError(QAbstractSocket::SocketError error);
    void sendProbe();
    void handlePhaseTimeout();
    void handleAcceptTimeout();
    void handleRetryTimeout();
    void handleLoadedLatencyFinished();

private:
    struct LoadConnection;

    void startLoadedPhase(Phase phase);
    void openConnection();
    void handleLoadConnected(LoadConnection *connection);
    void handleLoadReadable(LoadConnection *connection);
    void handleLoadWritable(LoadConnection *connection);
    void acceptLoad(LoadConnection *connection);
    void dropConnection(LoadConnection *connection);
    void endLoadedPhase();
    void leaveOutLoadedPhase(const QString &why);
    // The service refused one of the phase's connections.
    void refuseLoadedPhase();
    void startAfterLoadedPhase(Phase phase);
    void closeConnections();
    void startDraining();
    PhaseSamples samples(Phase phase) const;
    qint64 nowUs() const;
    // Empty when both loads ran and the probes had echoes.
    QString failure() const;
    void noteLoadError(int error);

    struct Probe
    {
        Phase phase;
        qint64 sentUs;
        qint64 rttUs = -1;
    };

    QUuid m_testCode;
    QHostAddress m_destination;
    quint16 m_identifier;
    Durations m_durations;
    quint16 m_echoPort;
    quint16 m_bandwidthPort;
    int m_connectionCount;
    QUdpSocket m_echoSocket;
    QTimer *m_probeTimer;
    QTimer *m_phaseTimer;
    QTimer *m_acceptTimer;
    QTimer *m_retryTimer;
    QTimer *m_finalTimer;
    QTimer *m_timeLimitTimer;
    // The one clock of the run: probe times and load durations, monotonic.
    QElapsedTimer m_clock;
    Phase m_phase = NoPhase;
    // The loaded phase that is connecting or running; NoPhase outside them.
    Phase m_loadedPhase = NoPhase;
    qint64 m_phaseStartNs = 0;
    std::vector<Probe> m_probes;
    std::vector<std::unique_ptr<LoadConnection>> m_connections;
    quint64 m_loadBytes[3] = {};
    qint64 m_loadNs[3] = {};
    bool m_echoErrorLogged = false;
    // One bit per loaded phase whose load the service accepted.
    unsigned m_loadedPhasesRun = 0;
    // What the host did when no load ran: refused an echo probe or a connection, took a
    // connection, or answered a request with a refusal.
    bool m_echoRefused = false;
    bool m_loadRefused = false;
    bool m_loadConnected = false;
    bool m_loadRejected = false;
    // While closeConnections() closes them all, a last connection going does not move on.
    bool m_closing = false;
};
