#pragma once

#include "testbase.h"

#include <QAbstractSocket>
#include <QHostInfo>
#include <QJsonObject>
#include <QString>
#include <QUuid>

class QTcpSocket;
class QTimer;

// Whether a TCP handshake with a host and port completes within the time limit. Nothing is sent:
// the connection is closed as soon as it is up. A handshake that did not complete ("ERROR") says
// why under "failure".
class TCP : public TestBase
{
    Q_OBJECT
    Q_DISABLE_COPY(TCP)

public:
    static constexpr int TCP_TIME_LIMIT_MS = 5000;

    TCP(QUuid testCode, const QHostInfo &host, unsigned short port, QObject *parent = nullptr,
        int timeLimitMs = TCP_TIME_LIMIT_MS);

    bool run();
    void kill() override;
    QUuid testCode() const override;
    void writeJson(QJsonObject &json) const;

signals:
    void testFinished(QUuid testCode, QJsonObject data, bool success);

protected slots:
    void handleConnected();
    void handleSocketError(QAbstractSocket::SocketError e);
    void handleTimeout();
    void handleTCPFinished();

private:
    QUuid m_testCode;
    QHostInfo m_host;
    unsigned short m_port;
    QTimer *m_timer;
    QTcpSocket *m_socket;
    QString m_status;
    // Why the handshake did not complete: the server stayed silent unless it is known otherwise.
    QString m_failure;
    bool m_killed = false;
};
