#pragma once

#include "bandwidthrequest.h"
#include "testservice.h"

#include <QElapsedTimer>

#include <map>
#include <memory>

class QTimer;
class QSocketNotifier;
class BandwidthListener;

// Bandwidth: per TCP connection a request (bandwidthrequest.h) names the rates the client will
// send and wants to receive; the answer accepts it with the phase duration (or refuses it). For
// that duration the service discards what the client sends and sends at the requested rate, then
// closes. The connections are plain non-blocking descriptors: the service hands the kernel only
// what the socket accepts, from one shared filler buffer, so that a connection costs no memory
// beyond its socket's buffers whatever its rate.
class BandwidthService final : public TestService
{
    Q_OBJECT
    Q_DISABLE_COPY(BandwidthService)

public:
    static constexpr int BANDWIDTH_DEFAULT_SECONDS = 30;
    // The most the service grants one connection each way; a request for more gets this.
    static constexpr quint32 BANDWIDTH_MAX_RATE = 1000000000;
    // Descriptors the service holds at most, refused connections on their way out included.
    static constexpr int BANDWIDTH_MAX_CONNECTIONS = 320;
    // Places shared by prefix, address (a carrier-grade NAT puts many agents behind one) and
    // nothing finer: every TCP connection has a port of its own. An agent uses one connection
    // per phase, four at once while it loads the line; an address holds two such runs and more,
    // and sixteen addresses cannot hold all connections, four not all transfers.
    static constexpr ClientLimit::Limits BANDWIDTH_CONNECTION_LIMITS = {256, 64, 12, 0};
    static constexpr ClientLimit::Limits BANDWIDTH_TRANSFER_LIMITS = {64, 24, 8, 0};
    // A client sends its request as soon as it is connected.
    static constexpr int BANDWIDTH_REQUEST_TIMEOUT_MS = 5000;
    // A transfer in which nothing moves either way for this long has lost its client.
    static constexpr int BANDWIDTH_STALL_TIMEOUT_MS = 10000;
    // After the phase, how long the client may take to close its side.
    static constexpr int BANDWIDTH_CLOSE_TIMEOUT_MS = 5000;
    static constexpr int BANDWIDTH_TICK_MS = 10;

    // What a request asks for, told by its bytes alone: the rates capped, the duration within
    // the phase; not valid when the bytes are no request.
    struct Request
    {
        bool valid = false;
        quint32 upstreamRate = 0;
        quint32 downstreamRate = 0;
        quint32 seconds = 0;
        quint8 options = 0;
    };
    static Request parseRequest(const uchar *bytes, int size, int phaseSeconds);

    BandwidthService(quint16 port, int phaseSeconds, bool reject, QObject *parent = nullptr);
    ~BandwidthService() override;

    bool listen(const QHostAddress &address, QString *error) override;
    QVector<ServiceEndpoint> endpoints() const override;
    int sessions() const override { return int(m_connections.size()); }

private:
    friend class BandwidthListener;
    enum class State { Request, Transfer, Closing };

    struct Connection
    {
        int fd = -1;
        QHostAddress address;
        quint16 port = 0;
        QString peer;
        // The places this connection holds in the limits; a refused one holds none.
        bool holdsConnection = false;
        bool holdsTransfer = false;
        State state = State::Request;
        uchar request[BandwidthRequest::BANDWIDTH_MESSAGE_SIZE] = {};
        int requestBytes = 0;
        qint64 sinceMs = 0;
        qint64 endMs = 0;
        qint64 lastProgressMs = 0;
        // Bytes per ms of the downstream and the credit of bytes that may be written now.
        double bytesPerMs = 0.0;
        double credit = 0.0;
        qint64 lastRefillMs = 0;
        qint64 sent = 0;
        qint64 received = 0;
        QSocketNotifier *reader = nullptr;
        QSocketNotifier *writer = nullptr;
    };

    void accept(int fd);
    // Answers with a refusal and lets the client read it before the connection goes.
    void refuseConnection(Connection &connection, qint64 now);
    // Takes a place, first giving back those of the prefix's connections whose clients are gone
    // and that this loop has not looked at yet: a client's next phase may come before the
    // end of its last one is read.
    ClientLimit::Outcome take(ClientLimit &limit, const Connection &connection);
    void reapGone(const QHostAddress &address);
    void giveTransfer(Connection &connection);
    void handleReadable(int fd);
    void handleWritable(int fd);
    void handleTick();
    void handleRequest(Connection &connection);
    void refill(Connection &connection, qint64 now);
    void pace(Connection &connection);
    void finishTransfer(Connection &connection, qint64 now);
    void close(int fd);

    quint16 m_port;
    int m_phaseSeconds;
    bool m_reject;
    BandwidthListener *m_server = nullptr;
    QTimer *m_tickTimer;
    QElapsedTimer m_clock;
    std::map<int, Connection> m_connections;
    ClientLimit m_connectionLimit;
    ClientLimit m_transferLimit;
};
