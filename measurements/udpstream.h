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
#include <QVector>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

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
    int sent() const { return m_sent.load(std::memory_order_acquire); }
    int receivedCount() const { return m_receivedPackets.size(); }
    // The server's packets below the highest sequence number received that have not come: lost,
    // or late.
    int missingCount() const;

    void startPacketTimer();
    bool isStreamFinished() const;
    double downstreamJitter() const;
    // RFC 3550's interarrival jitter of the downstream packets in ms, the way the server
    // follows the agent's stream: NaN before two packets.
    double interarrivalJitter() const;
    double averageRoundTripTime() const;
    void abort();

    // The sequence number of the next stream packet; counts it as sent. Called by the sender.
    int takeNextSequence();
    void recordReport(int upstreamReceived, double upstreamJitter, double upstreamLatency);
    // A downstream packet's arrival (µs since the epoch, the kernel's time where it tells) and
    // its server send time (ms since the epoch), for the interarrival jitter; a repeat of a
    // sequence number logged before counts once.
    void logArrival(int seq, qint64 arrivalUs, qint64 pktTimestamp);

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
    // Written by the sender's thread, read by the event loop.
    std::atomic<int> m_sent {0};
    // Sequence number -> (server's send time, agent's receive time), ms since the epoch.
    QMap<quint16, QPair<qint64, qint64>> m_receivedPackets;
    QUdpSocket *m_socket;
    QElapsedTimer m_packetTimer;
    int m_packetCount;
    int m_transits = 0;
    double m_lastTransitUs = 0;
    double m_interarrivalJitterUs = 0;
};

// Sends the channels' stream packets from a thread of its own, which sleeps until the next one
// is due: on the event loop they would wait behind whatever else it serves, and a busy
// computer's delays would be reported as jitter of the customer's line. The thread touches the
// channels' socket descriptors and their counts of packets sent, nothing else of the test; what
// the event loop must hear of (progress, a failed send) it posts there.
class StreamSender
{
public:
    struct Departure
    {
        int channel;
        int sequence;
        // How late the packet left against its channel's start + interval x sequence.
        qint64 latenessNs;
    };
    // Called on the sender's thread.
    using SentHandler = std::function<void(int channel, int sequence)>;
    using FailureHandler = std::function<void(int channel, int error)>;

    StreamSender(int packetCount, qint64 intervalNs, SentHandler sent, FailureHandler failed);
    ~StreamSender();
    Q_DISABLE_COPY(StreamSender)

    // Starts the thread, which waits for the first channel.
    void start(int channels);
    // The channel's stream starts now: packet n leaves at now + n x interval on its socket.
    void begin(int index, UdpStreamInfo *channel);
    // Waits for the thread to end; no packet leaves after it.
    void stop();
    bool isRunning() const;
    QVector<Departure> departures() const;
    // Of how late the packets left, in ms; NaN before the first one.
    double latenessPercentileMs(double fraction) const;

private:
    struct Lane
    {
        UdpStreamInfo *channel = nullptr;
        int fd = -1;
        qint64 startNs = 0;
    };
    void run();
    void raisePriority();

    const int m_packetCount;
    const qint64 m_intervalNs;
    SentHandler m_sent;
    FailureHandler m_failed;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    QVector<Lane> m_lanes;
    QVector<Departure> m_departures;
    bool m_stopping = false;
    std::thread m_thread;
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
// a server that was never reached lost no packets; nor has a run that a busy server refused a
// channel. Beside the figures it tells how late its own packets left.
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

    // For the runs this process creates from now on: while the stream runs, a progress line of
    // what each so many milliseconds saw, instead of the line every two seconds, and one of the
    // whole stream at its end; 0: none. A person running one test from the command line may ask
    // for them (pelm-probe --interval); the agent never sets it. On the main thread.
    static void setReportIntervalMs(int intervalMs);

    ~UdpStream() override;

    bool run();
    void kill() override;
    QUuid testCode() const override;
    void writeJson(QJsonObject &json) const;
    void printStreamResults();

    // Whether the agent's stream packets still leave.
    bool isSending() const;
    // Every stream packet sent so far, for pacing measurements.
    QVector<StreamSender::Departure> departures() const;

signals:
    void testFinished(QUuid testCode, uint16_t identifier, QJsonObject data, bool success);

protected slots:
    void handleConnected();
    void sendUDPControlPacket(StreamPacket p, QUdpSocket *pSock);
    void handleUDPStreamPacket();
    void handleSocketError(QAbstractSocket::SocketError error);
    bool isUDPStreamFinished();
    void handleUDPStreamFinished();
    void fillStats(UDPStreamStats &stats) const;

private:
    void stopTimers();
    void handleStreamPacketSent(int channel, int sequence);
    void handleSendFailure(int channel, int error);
    // A progress line of the packets, the loss and the jitter since the last one.
    void reportInterval();
    // A progress line of the whole stream, with the server's report of the agent's stream.
    void reportEnd(const QJsonObject &json) const;
    // Empty once the server was heard on any channel, unless it said it was busy.
    QString failure() const;

    QUuid m_testCode;
    QHostAddress m_destination;
    QTimer *m_limitTimer;
    const int m_reportIntervalMs;
    QTimer *m_intervalTimer;
    QElapsedTimer m_runClock;
    // Where the current interval began and the counts, over all channels, at its start.
    qint64 m_intervalStartMs = 0;
    int m_intervalSent = 0;
    int m_intervalReceived = 0;
    int m_intervalMissing = 0;
    std::unique_ptr<StreamSender> m_sender;
    uint16_t m_identifier;
    int m_channelCount;
    QList<QSharedPointer<UdpStreamInfo>> m_channels;
    int m_packetCount;
    bool m_answered = false;
    // The server refused a channel: it is at its limits.
    bool m_busy = false;
    // What a socket said when it failed, empty while none did.
    QString m_socketFailure;
};
