#pragma once

#include "testservice.h"

#include <QElapsedTimer>
#include <QHash>

#include <map>

class QTimer;
class QUdpSocket;

// NAT binding: a request (natbindingrequest.h) comes back unchanged after the delay in seconds
// that it names, to the address and port it came from. If the answer still arrives, the
// NAT binding of the client survived that idle time. A delayed answer is held only for a sender
// that sent the request again with the cookie of the challenge it was answered with first.
class NatBindingService final : public TestService
{
    Q_OBJECT
    Q_DISABLE_COPY(NatBindingService)

public:
    static constexpr int NATBINDING_DEFAULT_MAX_PENDING = 100000;
    // One agent keeps the bound it always had: its stress test asks from 100 ports, each
    // request sent three times, and its timeout search may run beside it with three copies of
    // its own. An address or a network shared by many agents (a carrier-grade NAT) holds the
    // answers of a few dozen such runs at once.
    static constexpr int NATBINDING_MAX_PENDING_PER_ENDPOINT = 100 * 3 + 10;
    static constexpr int NATBINDING_MAX_PENDING_PER_ADDRESS = 5000;
    static constexpr int NATBINDING_MAX_PENDING_PER_PREFIX = 20000;
    // The longest idle time the agent's timeout search tries.
    static constexpr int NATBINDING_DEFAULT_MAX_DELAY = 32;
    // How long a cookie stays good: a few round trips of the slowest path.
    static constexpr int NATBINDING_COOKIE_LIFETIME_MS = 5000;
    // Copies of one request (the agent sends three) answered after the delay; further copies
    // only move the answer.
    static constexpr int NATBINDING_MAX_COPIES = 3;

    // What a datagram asks for, told by its bytes alone: the cookie and the limits on what is
    // pending are the service's to check.
    enum class Verdict { WrongSize, WrongType, AnswerNow, AnswerLater, DelayTooLong };
    struct Request
    {
        Verdict verdict = Verdict::WrongSize;
        quint16 type = 0;
        quint16 delaySeconds = 0;
        // The request came with a cookie behind it (NAT_COOKIE_REQUEST_SIZE bytes).
        bool hasCookie = false;
    };
    static Request parseRequest(const char *datagram, qint64 size, int maxDelaySeconds);

    enum class Cookie { Good, Wrong, Stale };
    // The cookie (NAT_COOKIE_SIZE bytes) of the address and port, issued at nowMs of the
    // service's monotonic clock.
    static QByteArray makeCookie(
        const QByteArray &secret, const QHostAddress &address, quint16 port, qint64 nowMs);
    static Cookie checkCookie(const char *cookie, const QByteArray &secret,
        const QHostAddress &address, quint16 port, qint64 nowMs);

    NatBindingService(quint16 port, int maxPending = NATBINDING_DEFAULT_MAX_PENDING,
        int maxDelaySeconds = NATBINDING_DEFAULT_MAX_DELAY, QObject *parent = nullptr);

    bool listen(const QHostAddress &address, QString *error) override;
    QVector<ServiceEndpoint> endpoints() const override;
    int sessions() const override { return m_limit.held(); }

private:
    struct PendingAnswer
    {
        QByteArray datagram;
        QHostAddress address;
        quint16 port;
        // The copies of the request this answer stands for, each holding a place.
        int copies = 1;
    };
    // Due time in ms of m_clock; equal due times keep their arrival order.
    using Pending = std::multimap<qint64, PendingAnswer>;

    void handleReadyRead();
    void handleAnswerTimeout();
    void handleRequest(const Request &request, const char *datagram, qint64 size,
        const QHostAddress &address, quint16 port);
    void holdAnswer(
        const Request &request, const char *datagram, const QHostAddress &address, quint16 port);
    void refuseAtLimit(ClientLimit::Outcome outcome, const char *datagram,
        const QHostAddress &address, quint16 port);
    void send(const QByteArray &datagram, const QHostAddress &address, quint16 port);
    void armTimer();
    static QByteArray requestKey(const char *datagram, const QHostAddress &address, quint16 port);

    quint16 m_port;
    int m_maxDelaySeconds;
    ClientLimit m_limit;
    QUdpSocket *m_socket = nullptr;
    QTimer *m_answerTimer;
    QElapsedTimer m_clock;
    QByteArray m_secret;
    Pending m_pending;
    // The pending answer of each request by its sender, so that a further copy moves it.
    QHash<QByteArray, Pending::iterator> m_byRequest;
};
