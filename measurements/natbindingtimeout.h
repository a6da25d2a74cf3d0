#pragma once

#include "natbindingrequest.h"
#include "testbase.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonObject>
#include <QSet>
#include <QUdpSocket>
#include <QUuid>

class QTimer;

// What the timeout and the stress test share beside the message itself (natbindingrequest.h):
// the service's port and the reading of what it sends back.
namespace NatBinding {

constexpr quint16 NAT_SERVER_PORT = 9989;

// One datagram of the service, as far as it concerns a run.
struct Reply
{
    enum class Kind { Answer, Challenge, Busy, Other };
    Kind kind = Kind::Other;
    quint16 delay = 0;
    // A challenge's cookie, for the request sent again.
    QByteArray cookie;
};

// Reads a datagram of NAT_MESSAGE_SIZE bytes for the run of that test code and identifier;
// what is not the run's is logged and read as Other.
Reply readReply(const char *datagram, const QUuid &testCode, quint16 identifier);

// The debug line for an answer of another run.
void logForeignAnswer(
    const NatBindingRequest::Message &answer, const QUuid &testCode, quint16 identifier);

} // namespace NatBinding

// How long a NAT keeps an idle UDP binding: asks the server to answer after a growing delay,
// doubling until an answer is lost or `maximum` is reached, then bisecting down to one delay
// unit. The result is the smallest delay found to lose the binding; a run in which the server
// answered nothing, or refused as busy, says why under "failure" and has no result.
class NatBindingTimeout : public TestBase
{
    Q_OBJECT
    Q_DISABLE_COPY(NatBindingTimeout)

public:
    static constexpr int NAT_DELAY_UNIT_MS = 1000;
    static constexpr int NAT_ANSWER_GRACE_MS = 5000;

    // delayUnitMs is how long one unit of the requested delay lasts (the server's second) and
    // answerGraceMs how long beyond the delay an answer may take; tests shorten both.
    NatBindingTimeout(QUuid testCode, QHostAddress destination, unsigned short identifier,
        int maximum, QObject *parent = nullptr, int delayUnitMs = NAT_DELAY_UNIT_MS,
        int answerGraceMs = NAT_ANSWER_GRACE_MS);

    void testNatBindingTimeout();
    void scheduleTestIntervalRequest();
    void kill() override;
    QUuid testCode() const override;
    void printTestResults() const;
    void writeJson(QJsonObject &json) const;

signals:
    void testFinished(QUuid testCode, uint16_t identifier, QJsonObject data, bool success);

protected slots:
    void handleConnected();
    void handleNewData();
    void handleIntervalTimeout();
    void handleSocketError(QAbstractSocket::SocketError error);
    void sendNextTestIntervalRequest();
    void handleNatBindingTimeoutTestFinished();
    bool isNatBindingTimeoutTestFinished();

private:
    void sendCopies();
    void takeCookie(const NatBinding::Reply &challenge);
    void stopTimers();

    QUuid m_testCode;
    QHostAddress m_destination;
    unsigned short m_identifier;
    QUdpSocket m_socket;
    QTimer *m_intervalTimer;
    QElapsedTimer m_sendClock;
    int m_current = 0;
    int m_upper = 2147483647;
    int m_lower = 0;
    int m_result = 0;
    int m_maximum;
    QSet<int> m_answered;
    int m_delayUnitMs;
    int m_answerGraceMs;
    // What the socket said when it failed, empty while it did not.
    QString m_socketFailure;
    // The cookie of the current delay's challenge, empty until one came.
    QByteArray m_cookie;
    bool m_busy = false;
};
