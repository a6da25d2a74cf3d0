#pragma once

#include "testbase.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QHostInfo>
#include <QJsonObject>
#include <QList>
#include <QSharedPointer>
#include <QUuid>

class QTcpSocket;
class QTimer;

// One hop of the path from the server back to the agent, asked for on a connection of its own.
class ReverseTracerouteHop : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(ReverseTracerouteHop)

public:
    explicit ReverseTracerouteHop(quint8 hopNumber);

    QTcpSocket *socket() const { return m_socket; }
    QHostAddress nodeAddress() const { return m_nodeAddress; }
    QHostAddress targetAddress() const { return m_targetAddress; }
    QHostInfo hostInfo() const { return m_hostInfo; }
    qint64 roundTrip() const { return m_roundTrip; }
    quint8 hopNumber() const { return m_hopNumber; }
    void setAnswer(
        const QHostAddress &nodeAddress, const QHostAddress &targetAddress, qint64 roundTrip);

signals:
    void connected();
    void readyRead();
    void error(QAbstractSocket::SocketError error);

public slots:
    void lookedUp(QHostInfo host);

private:
    QTcpSocket *m_socket;
    QHostAddress m_nodeAddress;
    QHostAddress m_targetAddress;
    QHostInfo m_hostInfo;
    qint64 m_roundTrip = -1;
    quint8 m_hopNumber;
};

// The path from a server back to the agent, which the agent cannot trace itself: it asks the
// server for each hop number on a TCP connection of its own and writes the path as path nodes.
// A run that never reached the server, or that the server refused at its limits, says why under
// "failure" (the latter with no nodes); a server that closes a hop's connection has answered
// that hop, without a node.
class ReverseTraceroute : public TestBase
{
    Q_OBJECT
    Q_DISABLE_COPY(ReverseTraceroute)

public:
    static constexpr int REVERSE_TRACEROUTE_TIME_LIMIT_MS = 10000;
    static constexpr quint16 REVERSE_TRACEROUTE_PORT = 10012;
    static constexpr int REVERSE_TRACEROUTE_MAX_HOPS = 30;

    // The time limit and the server's port are the service's unless a test needs others.
    ReverseTraceroute(QUuid testCode, const QHostAddress &destination, QObject *parent = nullptr,
        int timeLimitMs = REVERSE_TRACEROUTE_TIME_LIMIT_MS, quint16 port = REVERSE_TRACEROUTE_PORT);

    bool run();
    void kill() override;
    QUuid testCode() const override;
    bool isReverseTracerouteFinished() const;
    void writeJson(QJsonObject &json) const;

signals:
    void testFinished(QUuid testCode, QJsonObject data, bool success);

protected slots:
    void handleProbeConnected();
    void handleProbeResult();
    void handleProbeError(QAbstractSocket::SocketError error);
    void handleReverseTracerouteFinished();

private:
    void abortProbes();
    QString failure() const;

    QUuid m_testCode;
    QHostAddress m_destination;
    quint16 m_port;
    QTimer *m_limitTimer;
    QList<QSharedPointer<ReverseTracerouteHop>> m_hops;
    bool m_connected = false;
    bool m_closedByServer = false;
    // The server refused at its limits.
    bool m_busy = false;
    // Probes whose connection failed before the server could take them.
    int m_failedProbes = 0;
    // What the first of them said.
    QString m_socketFailure;
};
