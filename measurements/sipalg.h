#pragma once

#include "testbase.h"

#include <QHostAddress>
#include <QJsonObject>
#include <QString>
#include <QUdpSocket>
#include <QUuid>

class QTimer;

// Detects a SIP application-level gateway: one INVITE goes to a cooperating SIP server, which
// reports back the INVITE as it arrived and the 200 OK as it sent it, and sends that 200 OK.
// Any difference between what was sent and what arrived, either way, means the path rewrote it.
// A run without the server's report of the INVITE has found nothing about the INVITE: its result
// says why under "failure" and leaves "invite_altered" out.
class SipAlg : public TestBase
{
    Q_OBJECT
    Q_DISABLE_COPY(SipAlg)

public:
    // The provider's SIP domain in the From line; the controller passes the configured one.
    static constexpr const char *SIP_DOMAIN_DEFAULT = "sip.zento.example";
    static constexpr quint16 SIP_SERVER_PORT = 5060;
    static constexpr int SIP_TIME_LIMIT_MS = 5000;

    SipAlg(QUuid testCode, QHostAddress destination, QUuid branchID, QObject *parent = nullptr,
        const QString &sipDomain = QLatin1String(SIP_DOMAIN_DEFAULT),
        int timeLimitMs = SIP_TIME_LIMIT_MS);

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
    void handleSipAlgTestFinished();
    bool isSipAlgTestFinished();

private:
    // Empty once the server reported the INVITE.
    QString failure() const;

    QUuid m_testCode;
    QHostAddress m_destination;
    QUuid m_branchID;
    QTimer *m_timer;
    QUdpSocket *m_socket = nullptr;
    QString m_sentInvite;
    QString m_receivedInvite;
    QString m_sent200Ok;
    QString m_received200Ok;
    QString m_sipDomain;
    // What the socket said when the exchange failed, empty while it did not.
    QString m_socketFailure;
    // Something came back from the server, whatever it was.
    bool m_answered = false;
};
