#pragma once

#include "testbase.h"

#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QUdpSocket>
#include <QUuid>

class QTimer;

// How many simultaneous UDP bindings a NAT keeps: one socket (one local port, one binding) per
// binding, each asking the NAT binding service for a delayed answer; a binding is confirmed
// when its socket gets an answer. A run without a single confirmed binding, or one the server
// refused as busy, says why under "failure"; a refused run counts no bindings.
class NatBindingStress : public TestBase
{
    Q_OBJECT
    Q_DISABLE_COPY(NatBindingStress)

public:
    // Stands for the value the production run derives from the number of bindings.
    static constexpr int NAT_STRESS_DERIVED = -1;
    static constexpr int NAT_STRESS_SPACING_MS = 30;

    // answerDelay (seconds asked of the server), timeLimitMs and spacingMs (between the sockets'
    // sends) keep their production values unless a test shortens them.
    NatBindingStress(QUuid testCode, QHostAddress destination, unsigned short identifier,
        int bindings, QObject *parent = nullptr, int answerDelay = NAT_STRESS_DERIVED,
        int timeLimitMs = NAT_STRESS_DERIVED, int spacingMs = NAT_STRESS_SPACING_MS);

    static int answerDelayFor(int bindings);
    static int timeLimitFor(int bindings);

    void testNatBindingStress();
    void scheduleTestPackets(QUdpSocket *socket, int delayMs, int count);
    void kill() override;
    QUuid testCode() const override;
    void printTestResults() const;
    void writeJson(QJsonObject &json) const;

signals:
    void testFinished(QUuid testCode, uint16_t identifier, QJsonObject data, bool success);

protected slots:
    void handleConnected();
    void handleNewData();
    void handleSocketError(QAbstractSocket::SocketError error);
    void handleNatBindingStressTestFinished();
    bool isNatBindingStressTestFinished();

private:
    void sendRequest(QUdpSocket *socket, QTimer *timer);
    void sendCookieRequest(QUdpSocket *socket, const QByteArray &cookie);
    void stopTimers();

    QUuid m_testCode;
    QHostAddress m_destination;
    unsigned short m_identifier;
    int m_nextStart = 0;
    int m_bindings;
    QTimer *m_finishTimer;
    QSet<int> m_confirmed;
    QList<QUdpSocket *> m_sockets;
    int m_answerDelay;
    int m_spacingMs;
    // What a socket said when it failed, empty while none did.
    QString m_socketFailure;
    // Local ports of the sockets that sent their request again with a cookie.
    QSet<int> m_cookieSent;
    bool m_busy = false;
};
