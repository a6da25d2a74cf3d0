#pragma once

#include "testservice.h"

#include <QElapsedTimer>

#include <map>

class QTimer;
class QUdpSocket;

// NAT binding: a request (natbindingrequest.h) comes back unchanged after the delay in seconds
// that it names, to the address and port it came from. If the answer still arrives, the
// NAT binding of the client survived that idle time.
class NatBindingService final : public TestService
{
    Q_OBJECT
    Q_DISABLE_COPY(NatBindingService)

public:
    static constexpr int NATBINDING_DEFAULT_MAX_PENDING = 100000;
    // One agent's needs: its stress test asks from 100 ports, each request sent three times,
    // and its timeout search may run beside it with three copies of its own.
    static constexpr int NATBINDING_MAX_PENDING_PER_SOURCE = 100 * 3 + 10;
    // The longest idle time the agent's timeout search tries.
    static constexpr int NATBINDING_DEFAULT_MAX_DELAY = 32;

    // What a datagram asks for, told by its bytes alone: the limits on what is pending are the
    // service's to check.
    enum class Verdict { WrongSize, WrongType, AnswerNow, AnswerLater, DelayTooLong };
    struct Request
    {
        Verdict verdict = Verdict::WrongSize;
        quint16 type = 0;
        quint16 delaySeconds = 0;
    };
    static Request parseRequest(const char *datagram, qint64 size, int maxDelaySeconds);

    NatBindingService(quint16 port, int maxPending = NATBINDING_DEFAULT_MAX_PENDING,
        int maxDelaySeconds = NATBINDING_DEFAULT_MAX_DELAY, QObject *parent = nullptr);

    bool listen(const QHostAddress &address, QString *error) override;
    QVector<ServiceEndpoint> endpoints() const override;
    int sessions() const override { return int(m_pending.size()); }

private:
    struct PendingAnswer
    {
        QByteArray datagram;
        QHostAddress address;
        quint16 port;
    };

    void handleReadyRead();
    void handleAnswerTimeout();
    void handleRequest(const Request &request, const char *datagram, qint64 size,
        const QHostAddress &address, quint16 port);
    void answer(const PendingAnswer &pending);
    void armTimer();

    quint16 m_port;
    int m_maxPending;
    int m_maxDelaySeconds;
    SourceLimit m_perSource;
    QUdpSocket *m_socket = nullptr;
    QTimer *m_answerTimer;
    QElapsedTimer m_clock;
    // Due time in ms of m_clock; equal due times keep their arrival order.
    std::multimap<qint64, PendingAnswer> m_pending;
};
