#pragma once

#include "testservice.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QProcess>
#include <QStringList>

class QTcpServer;
class QTcpSocket;
class QTimer;

// Reverse traceroute: per TCP connection a request (reversetraceroutewire.h) names a hop number;
// the answer names the router at that hop on the path from this server back to the connecting
// address. The path comes from the system's traceroute, run once per address and kept for a while,
// because a client asks for all of its hops at once on parallel connections.
class ReverseTracerouteService final : public TestService
{
    Q_OBJECT
    Q_DISABLE_COPY(ReverseTracerouteService)

public:
    static constexpr int REVERSE_DEFAULT_CACHE_SECONDS = 30;
    static constexpr int REVERSE_MAX_CONNECTIONS = 1024;
    // One agent's run asks for its 30 hops at once, each on a connection of its own: one
    // address holds the runs of ten agents behind it (a carrier-grade NAT) at a time.
    static constexpr int REVERSE_MAX_CONNECTIONS_PER_ADDRESS = 300;
    // A traceroute serves every agent behind its address; a network of addresses (a /24 or
    // /64) holds a few of them, so that some addresses cannot hold them all.
    static constexpr int REVERSE_MAX_RUNS = 64;
    static constexpr int REVERSE_MAX_RUNS_PER_PREFIX = 8;
    // A client sends its request as soon as it is connected.
    static constexpr int REVERSE_REQUEST_TIMEOUT_MS = 5000;
    static constexpr int REVERSE_RUN_LIMIT_MS = 60000;

    struct Hop
    {
        bool answered = false;
        QHostAddress node;
        qint64 rttMs = -1;
    };
    struct Path
    {
        QVector<Hop> hops;
        bool reachedTarget = false;
    };

    ReverseTracerouteService(
        quint16 port, const QString &program, int cacheSeconds, QObject *parent = nullptr);
    ~ReverseTracerouteService() override;

    bool listen(const QHostAddress &address, QString *error) override;
    QVector<ServiceEndpoint> endpoints() const override;
    int sessions() const override { return m_connections.size(); }

    // The arguments given to the program before the address: numeric output, one probe per hop
    // and a short wait, so that a path with silent hops is traced within the few seconds a
    // client waits for its answers.
    static QStringList tracerouteArguments();
    // The hops of a traceroute's output, cut after the first hop that is the target.
    static Path parseTraceroute(const QByteArray &output, const QHostAddress &target);
    // The answer for a hop of the path toward target; empty when no router is known there.
    static QByteArray buildAnswer(const Path &path, quint8 hop, quint32 target);

private:
    struct Connection
    {
        QHostAddress address;
        quint16 port = 0;
        QByteArray request;
        qint64 sinceMs = 0;
        bool waiting = false;
    };
    struct Run
    {
        QProcess *process = nullptr;
        QHostAddress target;
        QList<QPair<QTcpSocket *, quint8>> waiters;
        qint64 startedMs = 0;
    };
    struct CachedPath
    {
        Path path;
        qint64 finishedMs = 0;
    };

    void handleNewConnection();
    void handleReadyRead();
    void handleDisconnected();
    void handleRunFinished(int exitCode, QProcess::ExitStatus status);
    void handleRunError(QProcess::ProcessError error);
    void handleSweep();
    void handleRequest(QTcpSocket *socket, Connection &connection);
    void startRun(quint32 target, QTcpSocket *socket, quint8 hop);
    void endRun(quint32 target, const Path *path);
    void answer(QTcpSocket *socket, quint8 hop, quint32 target, const Path &path);
    void closeConnection(QTcpSocket *socket);
    void drop(QTcpSocket *socket);
    // Tells the client the service is at its limits (reversetraceroutewire.h) and closes.
    void refuseBusy(QTcpSocket *socket, quint8 hop);
    quint32 runOf(QObject *process) const;
    void startSweep();

    quint16 m_port;
    QString m_program;
    int m_cacheSeconds;
    QTcpServer *m_server = nullptr;
    QTimer *m_sweepTimer;
    QElapsedTimer m_clock;
    QHash<QTcpSocket *, Connection> m_connections;
    QHash<quint32, Run> m_runs;
    QHash<quint32, CachedPath> m_cache;
    ClientLimit m_connectionLimit;
    ClientLimit m_runLimit;
    // Connections refused at the limits that are still closing.
    int m_refusing = 0;
};
