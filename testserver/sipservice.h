#pragma once

#include "testservice.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>

class QTcpServer;
class QTcpSocket;
class QTimer;
class QUdpSocket;

// SIP, over UDP and TCP on the same port: answers an INVITE with three messages, in this order:
// a 101 report carrying the INVITE as it arrived, a 102 report carrying the 200 OK as it is about
// to leave, and that 200 OK. A client compares both with what it sent and received; any
// difference means that something on the path rewrote the messages (a SIP ALG).
//
// The reports go only to a client that proved it receives at its address and port (the OPTIONS
// exchange of sipwire.h): together they copy the INVITE and its answer several times over, and
// the source of a datagram may be forged. Any other INVITE, a real SIP stack's call among them,
// is answered with its 200 OK alone, at most SIP_MAX_UNPROVEN_RATIO times its size; a BYE is
// answered 200 OK, an ACK not at all.
class SipService final : public TestService
{
    Q_OBJECT
    Q_DISABLE_COPY(SipService)

public:
    // Larger INVITEs are refused: the 101 report carries the INVITE in Base64 and must still fit
    // one datagram.
    static constexpr int SIP_MAX_INVITE_SIZE = 4096;
    // A client's INVITE has one Via; a proxy or two on the way may add theirs.
    static constexpr int SIP_MAX_VIAS = 4;
    // What goes toward a source that has not proved itself, against what came from it.
    static constexpr int SIP_MAX_UNPROVEN_RATIO = 3;
    // How long a proof holds, and a cookie stays good for one (up to twice as long).
    static constexpr int SIP_PROOF_SECONDS = 30;
    static constexpr int SIP_COOKIE_SECONDS = 15;
    // Proven clients, a place each: sized for a carrier-grade NAT with thousands of homes
    // behind one address; one agent's socket needs one.
    static constexpr int SIP_MAX_PROVEN = 100000;
    static constexpr int SIP_MAX_PROVEN_PER_ADDRESS = 20000;
    // TCP connections, one per agent's run; a connection lives for one run.
    static constexpr int SIP_MAX_CONNECTIONS = 512;
    static constexpr int SIP_MAX_CONNECTIONS_PER_ADDRESS = 128;
    static constexpr int SIP_CONNECTION_IDLE_MS = 5000;
    static constexpr int SIP_CONNECTION_LIFE_MS = 30000;

    explicit SipService(quint16 port, QObject *parent = nullptr);

    bool listen(const QHostAddress &address, QString *error) override;
    QVector<ServiceEndpoint> endpoints() const override;
    int sessions() const override { return m_proven.size() + m_connections.size(); }

    struct Answers
    {
        QByteArray requestReport;
        QByteArray responseReport;
        QByteArray ok;
    };
    // The three answers to an INVITE from source, or false with the reason when it is no usable
    // INVITE.
    static bool buildAnswers(const QByteArray &invite, const QHostAddress &source,
        const QByteArray &toTag, Answers *answers, QString *reason);
    // The response with this status line to a request from source, copying its Via (with the
    // source in the topmost), From, To (given toTag when it has none), Call-ID and CSeq; empty,
    // with the reason, when the request lacks one of them.
    static QByteArray buildResponse(const QByteArray &request, const QHostAddress &source,
        const QByteArray &toTag, const QByteArray &statusLine, QString *reason);

private:
    struct Connection
    {
        QHostAddress address;
        quint16 port = 0;
        QByteArray buffer;
        bool proven = false;
        qint64 sinceMs = 0;
        qint64 lastMs = 0;
    };
    struct Proof
    {
        QHostAddress address;
        quint16 port = 0;
        qint64 untilMs = 0;
    };

    void handleReadyRead();
    void handleNewConnection();
    void handleConnectionData();
    void handleConnectionClosed();
    void handleSweep();
    // The answers to one message; *proven is the connection's proof over TCP, null over UDP.
    QList<QByteArray> answer(
        const QByteArray &message, const QHostAddress &address, quint16 port, bool *proven);
    QByteArray answerOptions(const QByteArray &request, const QHostAddress &address, quint16 port,
        bool *proven, QString *reason);
    QByteArray cookie(const QHostAddress &address, quint16 port, qint64 slot) const;
    bool isProven(const QHostAddress &address, quint16 port) const;
    // False when the service holds as many proven clients as it may.
    bool prove(const QHostAddress &address, quint16 port);
    void closeConnection(QTcpSocket *socket, bool abort);
    void startSweep();

    quint16 m_port;
    QUdpSocket *m_socket = nullptr;
    QTcpServer *m_server = nullptr;
    QTimer *m_sweepTimer;
    QElapsedTimer m_clock;
    QByteArray m_secret;
    QHash<QByteArray, Proof> m_proven;
    ClientLimit m_provenLimit;
    QHash<QTcpSocket *, Connection> m_connections;
    ClientLimit m_connectionLimit;
    // Connections refused at the limit that are still closing.
    int m_refusing = 0;
};
