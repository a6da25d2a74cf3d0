#include "natbindingservice.h"

#include "natbindingrequest.h"

#include <QTimer>
#include <QUdpSocket>

namespace {
constexpr int NATBINDING_BATCH = 64;
} // namespace

NatBindingService::NatBindingService(
    quint16 port, int maxPending, int maxDelaySeconds, QObject *parent)
    : TestService(QStringLiteral("natbinding"), QStringLiteral("--natbinding-port"), parent)
    , m_port(port)
    , m_maxPending(maxPending)
    , m_maxDelaySeconds(maxDelaySeconds)
    , m_perSource(NATBINDING_MAX_PENDING_PER_SOURCE)
    , m_answerTimer(new QTimer(this))
{
    m_answerTimer->setObjectName(QStringLiteral("natBindingAnswerTimer"));
    m_answerTimer->setSingleShot(true);
    m_answerTimer->setTimerType(Qt::PreciseTimer);
    connect(m_answerTimer, &QTimer::timeout, this, &NatBindingService::handleAnswerTimeout);
    m_clock.start();
}

bool NatBindingService::listen(const QHostAddress &address, QString *error)
{
    m_socket = new QUdpSocket(this);
    if (!bindUdp(m_socket, address, m_port, error))
        return false;
    connect(m_socket, &QUdpSocket::readyRead, this, &NatBindingService::handleReadyRead);
    return true;
}

QVector<ServiceEndpoint> NatBindingService::endpoints() const
{
    return {{m_socket->localAddress(), m_socket->localPort(), QStringLiteral("udp")}};
}

NatBindingService::Request NatBindingService::parseRequest(
    const char *datagram, qint64 size, int maxDelaySeconds)
{
    Request request;
    if (size != NatBindingRequest::NAT_MESSAGE_SIZE)
        return request;
    const NatBindingRequest::Message message = NatBindingRequest::parseMessage(datagram);
    request.type = message.type;
    if (request.type != NatBindingRequest::NAT_MESSAGE_TYPE) {
        request.verdict = Verdict::WrongType;
        return request;
    }
    request.delaySeconds = message.delay;
    if (request.delaySeconds == 0)
        request.verdict = Verdict::AnswerNow;
    else if (request.delaySeconds > maxDelaySeconds)
        request.verdict = Verdict::DelayTooLong;
    else
        request.verdict = Verdict::AnswerLater;
    return request;
}

void NatBindingService::handleReadyRead()
{
    // One byte more than a request, so that a longer datagram shows as too long.
    char buffer[NatBindingRequest::NAT_MESSAGE_SIZE + 1];
    for (int i = 0; i < NATBINDING_BATCH && m_socket->hasPendingDatagrams(); ++i) {
        QHostAddress address;
        quint16 port = 0;
        const qint64 size = m_socket->readDatagram(buffer, sizeof buffer, &address, &port);
        if (size < 0)
            break;
        countIn(quint64(size));
        handleRequest(parseRequest(buffer, size, m_maxDelaySeconds), buffer, size, address, port);
    }
}

void NatBindingService::handleRequest(const Request &request, const char *datagram, qint64 size,
    const QHostAddress &address, quint16 port)
{
    switch (request.verdict) {
    case Verdict::WrongSize:
        refuse("malformed",
            QStringLiteral("ignored a datagram of %1 bytes from %2 (a request has %3)")
                .arg(size < NatBindingRequest::NAT_MESSAGE_SIZE ? QString::number(size)
                                                                : QStringLiteral("45 or more"))
                .arg(endpointText(address, port))
                .arg(NatBindingRequest::NAT_MESSAGE_SIZE));
        return;
    case Verdict::WrongType:
        refuse("malformed",
            QStringLiteral("ignored a datagram of type 0x%1 from %2")
                .arg(request.type, 4, 16, QLatin1Char('0'))
                .arg(endpointText(address, port)));
        return;
    case Verdict::AnswerNow:
        answer({QByteArray(datagram, NatBindingRequest::NAT_MESSAGE_SIZE), address, port});
        return;
    case Verdict::DelayTooLong:
        refuse("delay_too_long",
            QStringLiteral("refused a request from %1 for an answer in %2 s (at most %3 s)")
                .arg(endpointText(address, port))
                .arg(request.delaySeconds)
                .arg(m_maxDelaySeconds));
        return;
    case Verdict::AnswerLater:
        break;
    }
    if (int(m_pending.size()) >= m_maxPending) {
        refuse("pending_limit",
            QStringLiteral("refused a request from %1: %2 answers already pending")
                .arg(endpointText(address, port))
                .arg(m_pending.size()));
        return;
    }
    if (!m_perSource.tryTake(address)) {
        refuse("per_source_limit",
            QStringLiteral("refused a request from %1: %2 answers to its address already pending")
                .arg(endpointText(address, port))
                .arg(m_perSource.perSource()));
        return;
    }
    const qint64 due = m_clock.elapsed() + qint64(request.delaySeconds) * 1000;
    const bool earliest = m_pending.empty() || due < m_pending.begin()->first;
    m_pending.emplace(due,
        PendingAnswer {QByteArray(datagram, NatBindingRequest::NAT_MESSAGE_SIZE), address, port});
    qDebug().noquote() << QStringLiteral("natbinding: %1 asks for an answer in %2 s")
                              .arg(endpointText(address, port))
                              .arg(request.delaySeconds);
    if (earliest)
        armTimer();
}

void NatBindingService::answer(const PendingAnswer &pending)
{
    if (m_socket->writeDatagram(pending.datagram, pending.address, pending.port) >= 0)
        countOut(quint64(pending.datagram.size()));
    else
        refuse("send_failed",
            QStringLiteral("cannot answer %1: %2")
                .arg(endpointText(pending.address, pending.port), m_socket->errorString()));
}

void NatBindingService::handleAnswerTimeout()
{
    const qint64 now = m_clock.elapsed();
    while (!m_pending.empty() && m_pending.begin()->first <= now) {
        answer(m_pending.begin()->second);
        m_perSource.give(m_pending.begin()->second.address);
        m_pending.erase(m_pending.begin());
    }
    armTimer();
}

void NatBindingService::armTimer()
{
    if (m_pending.empty()) {
        m_answerTimer->stop();
        return;
    }
    m_answerTimer->start(int(qMax<qint64>(0, m_pending.begin()->first - m_clock.elapsed())));
}
