#pragma once

#include "streampacket.h"
#include "testbase.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPair>
#include <QSharedPointer>
#include <QUdpSocket>
#include <QUuid>

class QSocketNotifier;
class QTimer;

// One channel of a UDP stream run: its socket, what it sent and received, and the server's
// report about the agent's stream.
class UdpStreamInfo : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(UdpStreamInfo)

public:
    static constexpr int UDPSTREAM_PACKET_COUNT = 1000;
    static constexpr int UDPSTREAM_PACKET_INTERVAL_MS = 20;

    explicit UdpStreamInfo(int packetCount = UDPSTREAM_PACKET_COUNT, QObject *parent = nullptr);

    QUdpSocket *socket() const { return m_socket; }
    const QElapsedTimer &packetTimer() const { return m_packetTimer; }
    double upstreamJitter() const { return m_upstreamJitter; }
    double upstreamLatency() const { return m_upstreamLatency; }
    int upstreamReceived() const { return m_upstreamReceived; }
    int sent() const { return m_sent; }
    int receivedCount() const { return m_receivedPackets.size(); }

    void startPacketTimer();
    // Whether the next stream packet of this channel is due.
    bool ready() const;
    bool isStreamFinished() const;
    double downstreamJitter() const;
    double averageRoundTripTime() const;
    void abort();

    // The sequence number of the next stream packet; counts it as sent.
    int takeNextSequence();
    void recordReport(int upstreamReceived, double upstreamJitter, double upstreamLatency);

public slots:
    void logPacket(int seq, qint64 clientReceivedTimestamp, qint64 pktTimestamp);

signals:
    void connected();
    void readyRead();
    void error(QAbstractSocket::SocketError socketError);

private:
    double m_upstreamJitter;
    double m_upstreamLatency;
    int m_upstreamReceived = 0;
    int m_sent = 0;
    // Sequence number -> (server's send time, agent's receive time), ms since the epoch.
    QMap<quint16, QPair<qint64, qint64>> m_receivedPackets;
    QUdpSocket *m_socket;
    QElapsedTimer m_packetTimer;
    int m_packetCount;
};

// A single-shot timer that fires at the nanosecond it is set for where the platform allows (a
// timerfd on Linux), so that one timer can pace streams whose due times fall anywhere within a
// millisecond; elsewhere a precise QTimer, which rounds the delay up to whole milliseconds.
class PacingTimer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(PacingTimer)

public:
    explicit PacingTimer(QObject *parent = nullptr);
    ~PacingTimer() override;

    void start(qint64 delayNs);
    void stop();
    bool isActive() const { return m_active; }
    // Whether the time it was set for has come, even if its expiry is still waiting in the
    // event loop behind other events.
    bool isDue() const;

signals:
    void timeout();

private:
    void handleExpiry();

    QElapsedTimer m_clock;
    qint64 m_dueNs = 0;

    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
    QTimer *m_fallback = nullptr;
    bool m_active = false;
};

struct UDPStreamStats
{
    float upstreamJitter = 0;
    float upstreamPacketLossRatio = 0;
    float downstreamJitter = 0;
    float downstreamPacketLossRatio = 0;
    float averageRoundTripTime = 0;
};

// Imitates up to 25 simultaneous media streams with a stream server: per channel the server
// streams packets down, the agent streams packets up at 20 ms pace, and the server reports
// what it saw of the agent's stream. Measures jitter and loss per direction and the round trip.
// A run that heard nothing from the server says why under "failure" and has no loss figures:
// a server that was never reached lost no packets.
class UdpStream : public TestBase
{
    Q_OBJECT
    Q_DISABLE_COPY(UdpStream)

public:
    static constexpr int UDPSTREAM_MAX_CHANNELS = 25;
    static constexpr quint16 UDPSTREAM_SERVER_PORT = 10011;
    static constexpr int UDPSTREAM_TIME_LIMIT_MS = 30000;

    // packetCount (per channel and direction) and timeLimitMs keep their production values
    // unless a test shortens the run.
    UdpStream(QUuid testCode, QHostAddress destination, unsigned short identifier, int channelCount,
        QObject *parent = nullptr, int packetCount = UdpStreamInfo::UDPSTREAM_PACKET_COUNT,
        int timeLimitMs = UDPSTREAM_TIME_LIMIT_MS);

    bool run();
    void kill() override;
    QUuid testCode() const override;
    void writeJson(QJsonObject &json) const;
    void printStreamResults();

signals:
    void testFinished(QUuid testCode, uint16_t identifier, QJsonObject data, bool success);
    // Observation point for pacing measurements: a stream packet was handed to the socket,
    // sinceStreamStartNs after the channel's stream began. Costs nothing when unconnected.
    void streamPacketSent(const UdpStreamInfo *channel, int sequence, qint64 sinceStreamStartNs);

protected slots:
    void handleConnected();
    void sendReadyPackets();
    void sendUDPStreamPacket(UdpStreamInfo *pStream);
    void sendUDPControlPacket(StreamPacket p, QUdpSocket *pSock);
    void handleUDPStreamPacket();
    void handleSocketError(QAbstractSocket::SocketError error);
    bool isUDPStreamFinished();
    void handleUDPStreamFinished();
    void fillStats(UDPStreamStats &stats) const;

private:
    void stopTimers();
    void schedulePacing();
    // Empty once the server was heard on any channel.
    QString failure() const;

    QUuid m_testCode;
    QHostAddress m_destination;
    QTimer *m_limitTimer;
    // One timer for all channels, set for the next packet due on any of them.
    PacingTimer *m_sendTimer;
    uint16_t m_identifier;
    int m_channelCount;
    QList<QSharedPointer<UdpStreamInfo>> m_channels;
    int m_packetCount;
    bool m_answered = false;
    // What a socket said when it failed, empty while none did.
    QString m_socketFailure;
};
