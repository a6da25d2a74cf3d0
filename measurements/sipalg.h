#pragma once

#include "testbase.h"

#include <QHostAddress>
#include <QJsonObject>
#include <QString>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QUuid>

class QTimer;

// Detects a SIP application-level gateway: one INVITE goes to a cooperating SIP server, which
// reports back the INVITE as it arrived and the 200 OK as it sent it, and sends that 200 OK.
// Any difference between what was sent and what arrived, either way, means the path rewrote it.
// The server reports only to a client that proved its address first (two OPTIONS, the second
// carrying the tag the first answer gave); a server without that step answers the INVITE alone.
// The same INVITE then goes over TCP, where a router may rewrite what it leaves alone on UDP.
// A run without the server's report of the INVITE has found nothing about the INVITE: its result
// says why under "failure" (or "tcp_failure") and leaves "invite_altered" out.
class SipAlg : public TestBase
{
    Q_OBJECT
    Q_DISABLE_COPY(SipAlg)

public:
    // The provider's SIP domain in the From line; the controller passes the configured one.
    static constexpr const char *SIP_DOMAIN_DEFAULT = "sip.zento.example";
    static constexpr quint16 SIP_SERVER_PORT = 5060;
    // Each transport's run, the proof of the address included.
    static constexpr int SIP_TIME_LIMIT_MS = 5000;
    // How long the proof may take before the INVITE goes without it (a server that does not
    // know the OPTIONS exchange still answers the INVITE in full).
    static constexpr int SIP_PROOF_WAIT_MS = 1000;

    SipAlg(QUuid testCode, QHostAddress destination, QUuid branchID, QObject *parent = nullptr,
        const QString &sipDomain = QLatin1String(SIP_DOMAIN_DEFAULT),
        int timeLimitMs = SIP_TIME_LIMIT_MS, quint16 port = SIP_SERVER_PORT);

    void testSipAlg();
    QString buildSipInvite(const QHostAddress &localAddress, unsigned short localPort);
    void kill() override;
    QUuid testCode() const override;
    void printTestResults() const;
    void writeJson(QJsonObject &json) const;

signals:
    void testFinished(QUuid testCode, QUuid branchID, QJsonObject data, bool success);

protected slots:
    void handleNewData();
    void handleSocketError(QAbstractSocket::SocketError e);
    // The end of the UDP run, which starts the TCP run.
    void handleSipAlgTestFinished();
    // The end of the TCP run and of the test.
    void handleSipAlgTcpFinished();
    bool isSipAlgTestFinished();

private:
    enum class Stage { Probing, Proving, Invited };
    // One transport's exchange with the server.
    struct Exchange
    {
        QString sentInvite;
        QString receivedInvite;
        QString sent200Ok;
        QString received200Ok;
        Stage stage = Stage::Probing;
        // The server answered the INVITE, whatever it was.
        bool answered = false;
        // The server refused at its limits.
        bool busy = false;
        bool done = false;
        // What the socket said when the exchange failed, empty while it did not.
        QString socketFailure;
        // What came over TCP and is not yet a whole message.
        QByteArray stream;
    };

    QString buildInvite(
        const QHostAddress &localAddress, unsigned short localPort, const QString &transport);
    QByteArray buildOptions(int sequence, const QByteArray &tag) const;
    Exchange &current() { return m_tcpSocket ? m_tcp : m_udp; }
    void send(const QByteArray &message);
    void sendInvite();
    void handleMessage(const QByteArray &message);
    void handleTcpConnected();
    void handleTcpData();
    void handleTcpError(QAbstractSocket::SocketError e);
    void handleProofWait();
    void postPhaseEnd();
    static bool isComplete(const Exchange &exchange);
    // Empty once the server reported the INVITE.
    static QString failure(const Exchange &exchange);
    static void writeExchange(QJsonObject &json, const Exchange &exchange, const QString &prefix);

    QUuid m_testCode;
    QHostAddress m_destination;
    QUuid m_branchID;
    quint16 m_port;
    QTimer *m_timer;
    QTimer *m_proofTimer;
    QTimer *m_tcpTimer;
    QUdpSocket *m_socket = nullptr;
    QTcpSocket *m_tcpSocket = nullptr;
    QString m_sipDomain;
    QString m_localText;
    quint16 m_localPort = 0;
    QString m_transport;
    Exchange m_udp;
    Exchange m_tcp;
};
