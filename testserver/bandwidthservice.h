#pragma once

#include "testservice.h"

#include <QElapsedTimer>
#include <QHash>

class QTcpServer;
class QTcpSocket;
class QTimer;

// Bandwidth: per TCP connection a 16-byte request names the rates the client will send and
// wants to receive; the answer accepts it with the phase duration (or refuses it). For that
// duration the service discards what the client sends and sends at the requested rate, paced by
// one timer for all connections and bounded by what the socket still has to write, then closes.
class BandwidthService final : public TestService
{
    Q_OBJECT
    Q_DISABLE_COPY(BandwidthService)

public:
    static constexpr int BANDWIDTH_MESSAGE_SIZE = 16;
    static constexpr int BANDWIDTH_DEFAULT_SECONDS = 30;
    // A client sends at most 100 Mbit/s; more than ten times that is no request of a client.
    static constexpr quint32 BANDWIDTH_MAX_RATE = 1000000000;
    static constexpr int BANDWIDTH_MAX_TRANSFERS = 16;
    static constexpr int BANDWIDTH_MAX_CONNECTIONS = 64;
    static constexpr int BANDWIDTH_REQUEST_TIMEOUT_MS = 10000;
    // After the phase, how long the client may take to close its side.
    static constexpr int BANDWIDTH_CLOSE_TIMEOUT_MS = 5000;
    static constexpr int BANDWIDTH_TICK_MS = 10;

    BandwidthService(quint16 port, int phaseSeconds, bool reject, QObject *parent = nullptr);
    ~BandwidthService() override;

    bool listen(const QHostAddress &address, QString *error) override;
    QVector<ServiceEndpoint> endpoints() const override;

private:
    enum class State { Request, Transfer, Flushing, Closing };

    struct Connection
    {
        State state = State::Request;
        QByteArray request;
        qint64 sinceMs = 0;
        qint64 endMs = 0;
        // Bytes per ms of the downstream and the credit of bytes that may be written now.
        double bytesPerMs = 0.0;
        double credit = 0.0;
        qint64 lastRefillMs = 0;
        qint64 sent = 0;
        qint64 received = 0;
    };

    void handleNewConnection();
    void handleReadyRead();
    void handleDisconnected();
    void handleTick();
    void handleRequest(QTcpSocket *socket, Connection &connection);
    void pace(QTcpSocket *socket, Connection &connection, qint64 now);
    void drop(QTcpSocket *socket);
    int transfers() const;

    quint16 m_port;
    int m_phaseSeconds;
    bool m_reject;
    QTcpServer *m_server = nullptr;
    QTimer *m_tickTimer;
    QElapsedTimer m_clock;
    QHash<QTcpSocket *, Connection> m_connections;
};
