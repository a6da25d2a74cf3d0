#pragma once

#include "testbase.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QSharedPointer>
#include <QUdpSocket>
#include <QUuid>

class QTimer;

// One numbered probe of a UDP ping run and the round trip of its echo.
class UDPPingProbe : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(UDPPingProbe)

public:
    explicit UDPPingProbe(int sequence, QObject *parent = nullptr);

    void recordSentTime();
    void computeRTT();

    qint64 rtt() const { return m_rtt; }
    int sequence() const { return m_sequence; }

private:
    QElapsedTimer m_sendTimer;
    qint64 m_rtt = -1;
    int m_sequence;
};

struct UDPPingStats
{
    float average = 0;
    float standardDeviation = 0;
    int min = 2147483647;
    int max = -2147483647 - 1;
    int lost = 0;
};

// Round-trip time and loss towards a UDP echo service: `count` probes of 6 bytes
// (identifier, sequence number) every `interval` ms from one connected socket, then at most
// `finalWait` ms for the last echoes. A run that sent no probe, or had no echo, says why under
// "failure".
class UDPPing : public TestBase
{
    Q_OBJECT
    Q_DISABLE_COPY(UDPPing)

public:
    static constexpr int PROBE_SIZE = 6;

    UDPPing(QUuid testCode, QHostAddress destination, unsigned short port, int count, int interval,
        unsigned short identifier, int finalWait, QObject *parent = nullptr);

    bool run();
    void kill() override;
    QUuid testCode() const override;

    void printPingResults();
    void fillStats(UDPPingStats &stats) const;
    void writeJson(QJsonObject &json) const;

    void sendPingProbe();

signals:
    void testFinished(QUuid testCode, uint16_t identifier, QJsonObject data, bool success);

protected slots:
    void handleConnected();
    void handleNewData();
    void handleSocketError(QAbstractSocket::SocketError error);
    void handleUDPPingFinished();
    bool isUDPPingFinished();

private:
    // The progress line and the figures so far.
    void reportSoFar() const;
    // Empty when an echo came back.
    QString failure(const UDPPingStats &stats) const;

    QUdpSocket m_socket;
    QList<QSharedPointer<UDPPingProbe>> m_probes;
    QUuid m_testCode;
    QHostAddress m_destination;
    unsigned short m_port;
    QTimer *m_probeTimer;
    QTimer *m_finalTimer;
    int m_count;
    int m_interval;
    unsigned short m_identifier;
    // Probes the socket took.
    int m_written = 0;
    // What the socket said when it failed, empty while it did not.
    QString m_socketFailure;
};
